/*
 * Checks the cookie writer, the cookie reader and the form parser against exact strings, without a
 * server. Requests are filled in by hand, with header names in lower case as the server stores
 * them. The reader's cases run through one table.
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
  // The ';', the blanks, CR and LF are dropped, while '=', ':' and '.' are allowed in a value, so
  // the rest runs together.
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
  // An empty value differs from a missing cookie: "norvak_session=" gives "", but the bare name
  // without '=' gives nullopt.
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
  // The field occurs twice to show that the first one wins, and its %26 must decode to '&' without
  // ending the field.
  r.body = "password=a+b%26c&password=second&x=%zz";
  // A different value in the query string would show up below if the form parser read the URL.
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

}  // namespace
}  // namespace norvak::http
