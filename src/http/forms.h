#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/types.h"

namespace norvak::http {

// Reads "a=1&b=x%20y" (a query string or a form body) as a stream, in pieces of any
// size, and keeps only the first value of each of the names it was asked for: the
// memory it needs is the length of the longest name plus the values it keeps,
// whatever it is sent. Pairs are read as ParseQuery reads them: "+" is a blank, a
// pair with a bad escape or a ";" is skipped, a pair without "=" has an empty value.
class FormDecoder {
 public:
  explicit FormDecoder(std::initializer_list<std::string_view> names);
  explicit FormDecoder(const std::vector<std::string>& names);

  void Feed(std::string_view chunk);
  // Ends the input (the last pair has no "&" after it); Feed must not follow.
  void Finish();
  // The first value of names[i], or nullopt when none was read (or before Finish).
  const std::optional<std::string>& Value(size_t i) const { return fields_[i].value; }
  const std::optional<std::string>& Value(std::string_view name) const;

 private:
  struct Field {
    std::string name;
    std::optional<std::string> value;
  };
  void byte(char c);
  void endPair();
  void resetPair();
  bool isWanted() const;

  std::vector<Field> fields_;
  size_t longest_ = 0;
  // The pair being read.
  std::string key_;            // decoded, up to longest_ + 1 bytes (longer can match nothing)
  std::string value_;          // decoded, only while the key is one still wanted
  bool wanted_ = false;        // once "=" was read: the key names a field without a value
  bool inValue_ = false;
  bool bad_ = false;           // a ";" or a bad escape: the pair is skipped
  bool empty_ = true;          // nothing read since the last "&"
  int escape_ = 0;             // hex digits still due after "%"
  int escapeValue_ = 0;
};

// The fields of a posted HTML form: the body of a request whose Content-Type is
// "application/x-www-form-urlencoded" (parameters such as a charset allowed), in
// the order sent. Any other content type, or no body, gives no fields; the URL's
// query string is never read here, so a form value cannot come from an address.
std::vector<std::pair<std::string, std::string>> ParsePostForm(const Request& r);

// Whether the request's body is a posted HTML form (its Content-Type, as above).
bool IsPostForm(const Request& r);

// The first value of a posted form field, or nullopt. The body is read as a stream
// keeping only that value.
std::optional<std::string> PostFormValue(const Request& r, std::string_view name);

// The first values of several posted form fields, in the order of names, in one
// reading of the body.
std::vector<std::optional<std::string>> PostFormValues(const Request& r,
                                                       std::initializer_list<std::string_view> names);

}  // namespace norvak::http
