/*
 * Checks how cookies are written and read, and how posted form bodies are decoded. The cookie
 * tests compare exact header strings, so a change in attribute order or spacing fails them. The
 * form tests go through PostFormValue and PostFormValues on whole requests, then feed FormDecoder
 * directly in pieces and hold it to the pair list that ParseQuery gives for the same body.
 * Requests are filled by hand with lower-case header keys.
 */
#include "http/cookies.h"

#include <gtest/gtest.h>

#include "http/forms.h"

namespace norvak::http {
namespace {

TEST(Cookies, SetCookieAttributesInOrder) {
  SetCookie c{"norvak_session", "abc", "/", 86400, true, true, "Strict"};
  EXPECT_EQ(FormatSetCookie(c), "norvak_session=abc; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Strict");
  SetCookie expire{"norvak_session", "", "/", 0, false, false, ""};
  EXPECT_EQ(FormatSetCookie(expire), "norvak_session=; Path=/; Max-Age=0");
  SetCookie bare{"a", "b", "", std::nullopt, false, false, ""};
  EXPECT_EQ(FormatSetCookie(bare), "a=b");
  // A value cannot add attributes or break the header.
  SetCookie hostile{"a", "x; Domain=evil.test\r\nSet-Cookie: b=c", "", std::nullopt, false, false, ""};
  // The ";", both blanks, CR and LF are dropped, while "=" and ":" stay, so the rest runs together
  // as one harmless-looking value.
  EXPECT_EQ(FormatSetCookie(hostile), "a=xDomain=evil.testSet-Cookie:b=c");

  Response w;
  AddSetCookie(w, bare);
  AddSetCookie(w, expire);
  ASSERT_EQ(w.headers.size(), 2u);  // both kept
  EXPECT_EQ(w.headers[1].second, "norvak_session=; Path=/; Max-Age=0");
}

TEST(Cookies, ReadingTheCookieHeader) {
  struct Case {
    const char* header;  // null: no header
    std::optional<std::string> want;
  };
  // Names must match whole, so a longer name on either side finds nothing. "norvak_session=" is a
  // cookie with an empty value, but the bare name without "=" is no cookie.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"norvak_session=abc", "abc"},
      {"a=1; norvak_session=abc; b=2", "abc"},
      {"  norvak_session = abc  ;b=2", "abc"},
      {"norvak_session=\"abc\"", "abc"},
      {"norvak_session=", ""},
      {"norvak_session=first; norvak_session=second", "first"},
      {"xnorvak_session=abc; norvak_sessionx=def", std::nullopt},
      {"norvak_session", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    if (c.header) r.headers["cookie"] = c.header;
    EXPECT_EQ(CookieValue(r, "norvak_session"), c.want) << (c.header ? c.header : "(none)");
  }
}

TEST(Forms, OnlyURLEncodedBodies) {
  Request r;
  r.method = "POST";
  // "%26" is decoded only after the body is split at "&", so it ends up inside the value:
  // "a+b%26c" reads as "a b&c".
  r.body = "password=a+b%26c&password=second&x=%zz";
  r.rawQuery = "password=from-query";
  EXPECT_EQ(PostFormValue(r, "password"), std::nullopt);  // no content type
  for (const char* type : {"application/x-www-form-urlencoded", "Application/X-WWW-Form-Urlencoded; charset=UTF-8"}) {
    r.headers["content-type"] = type;
    EXPECT_EQ(PostFormValue(r, "password"), "a b&c") << type;
    EXPECT_EQ(PostFormValue(r, "x"), std::nullopt);  // bad escape skipped
  }
  r.headers["content-type"] = "multipart/form-data; boundary=x";
  EXPECT_EQ(PostFormValue(r, "password"), std::nullopt);
  r.headers["content-type"] = "application/json";
  EXPECT_TRUE(ParsePostForm(r).empty());
}

TEST(Forms, TheStreamingDecoderReadsAsThePairListAtEveryCut) {
  // Each body is fed in pieces of every size from 1 byte up: escapes, "=" and "&"
  // split across pieces must read as they do in one piece.
  struct Case {
    std::string body;
    std::vector<std::string> names;
  };
  // In the third body "a;b=1" is skipped, so a is "2"; only the first plain "=" splits a pair, so
  // c is "==" and "d%3D" is the key "d=". The 1000-byte key must not pass for "k" after being cut
  // short, which leaves "w".
  const Case cases[] = {
      {"password=a+b%26c&password=second", {"password"}},
      {"x=1&password=%zz&password=%4", {"password", "x"}},  // bad escapes: the pair is skipped
      {"a;b=1&a=2&b&=x&&c=%3D=&d%3D=4", {"a", "b", "", "c", "d="}},
      {"pass=1&passwordX=2&password", {"password", "pass"}},  // longer and shorter keys; no "=": empty value
      {std::string(1000, 'k') + "=v&k=w", {"k"}},
      {"", {"password"}},
  };
  for (const auto& c : cases) {
    const auto pairs = ParseQuery(c.body);
    // Going one past the size gives the empty body one round too, with no Feed before Finish.
    for (size_t step = 1; step <= c.body.size() + 1; ++step) {
      FormDecoder d(c.names);
      for (size_t i = 0; i < c.body.size(); i += step) d.Feed(std::string_view(c.body).substr(i, step));
      d.Finish();
      for (size_t n = 0; n < c.names.size(); ++n) {
        std::optional<std::string> want;
        for (const auto& [k, v] : pairs)
          if (k == c.names[n]) {
            want = v;
            break;
          }
        EXPECT_EQ(d.Value(n), want) << c.body << " step " << step << " name " << c.names[n];
      }
    }
  }
  // Several fields in one reading, in the order asked.
  Request r;
  r.headers["content-type"] = "application/x-www-form-urlencoded";
  r.body = "csrf_token=t&a=1&password=p";
  // Results follow the names asked for, not the body, where csrf_token comes first.
  EXPECT_EQ(PostFormValues(r, {"password", "csrf_token", "none"}),
            (std::vector<std::optional<std::string>>{"p", "t", std::nullopt}));
}

}  // namespace
}  // namespace norvak::http
