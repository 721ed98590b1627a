#pragma once
// Declarative reading of configuration JSON: a component states each of its
// keys once, with the member it goes into and its kind, and binds the table
// to an object. Include only from sources: the JSON header is heavy.
//
//   struct Config { std::string url; int64_t retries = 3; orvcore::Duration delay{}; std::vector<std::string> hosts; };
//   Config c;
//   orvconfig::Binder b(orvconfig::UnknownKeys::Refuse);
//   b.String("url", c.url).Required("`url` config option is required")
//    .Int("max_retries", c.retries)
//    .Duration("flush_delay", c.delay)
//    .StringList("hosts", c.hosts);
//   if (orvcore::Error err = b.BindText(rawEntry, "MySink configuration")) return err;
//
// Rules every reader shares:
// - Keys match exactly or, failing that, without regard to case
//   (KeyCase::Exact turns the second step off).
// - An absent key, or one whose value is null, leaves its member untouched
//   (so members carry their defaults).
// - A value of the wrong kind is refused with the message
//   "json: cannot unmarshal <kind of value> into field \"<key>\" of type <kind>"
//   (string, bool, int, uint, float64, []string, map[string]string, or the
//   type name given for nested objects).
// - UnknownKeys::Refuse refuses the first key that is bound to nothing with
//   "json: unknown field \"<key>\"", before any value is read; Ignore skips
//   such keys, except in the configuration check inside an
//   orvcore::CheckKeyScope, where each is noted with the nearest known key.
// - Values are read in the order they were stated; the first error ends the
//   reading (members bound before it keep what they got).
// - Required(message) after a binding makes that key mandatory: absent, null
//   or an empty text fails with message, checked after every value was read.
// - Secret("password", c.password) binds "password" and "password_file": the
//   second names a file whose content (less one final line feed) is the
//   secret, so that the secret need not stand in the JSON file. The file is
//   read when the entry is bound, after the other values; setting both keys
//   fails with "\"password\" and \"password_file\" are both set", a file
//   that cannot be read with "password_file: open <path>: <system text>", and
//   a file readable by group or others is used with a warning entry.
//
// A binder holds references to the members: build it, bind, and drop it. It
// is not meant to be shared between threads.
//
// ReadJson below is the one reader of configuration files: it bounds the
// file's size and nesting depth, so that a wrong path (a device, a huge log)
// or a hostile file fails with a clear error instead of exhausting memory or
// the stack.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/timeutil.h"

namespace orvconfig {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

enum class UnknownKeys { Ignore, Refuse };
enum class KeyCase { Any, Exact };

class Binder {
 public:
  explicit Binder(UnknownKeys unknown = UnknownKeys::Ignore, KeyCase keyCase = KeyCase::Any)
      : unknown_(unknown), keyCase_(keyCase) {}
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  Binder& String(std::string_view key, std::string& out);
  Binder& Bool(std::string_view key, bool& out);
  // Any JSON integer ("of type int").
  Binder& Int(std::string_view key, int64_t& out);
  // A JSON integer that is not negative ("of type uint"; the message shows
  // the value itself rather than its kind).
  Binder& Uint(std::string_view key, uint64_t& out);
  // Any JSON number ("of type float64").
  Binder& Float(std::string_view key, double& out);
  // An array of texts ("of type []string", an element of another kind:
  // "of type string"). Replaces out as a whole.
  Binder& StringList(std::string_view key, std::vector<std::string>& out);
  // An object of texts ("of type map[string]string", a value of another kind:
  // "of type string"), in the file's order as far as the JSON value keeps it.
  // Replaces out as a whole.
  Binder& StringMap(std::string_view key, std::vector<std::pair<std::string, std::string>>& out);
  Binder& StringMap(std::string_view key, std::map<std::string, std::string>& out);
  // A duration text such as "10s" or "1m30s"; an empty text leaves out
  // untouched, a bad one fails with "time: invalid duration \"<text>\"".
  Binder& Duration(std::string_view key, orvcore::Duration& out);
  // The value as it is (any kind), for a part another component reads.
  Binder& Raw(std::string_view key, json& out);
  // A nested object: read gets the object (never null: a null value counts
  // as absent); any other kind fails with "... of type <typeName>".
  Binder& Object(std::string_view key, std::string_view typeName, std::function<orvcore::Error(const json&)> read);
  // An array of objects: read gets each element in order, an object or null
  // (a null element is a default entry). The array itself of another kind
  // fails with "... of type <listTypeName>", an element of another kind with
  // "... of type <elementTypeName>".
  Binder& ObjectList(std::string_view key, std::string_view listTypeName, std::string_view elementTypeName,
                     std::function<orvcore::Error(const json&)> read);
  // Any non-null value, read by the component itself (for kinds the binder
  // does not know); read's error is returned as it is.
  Binder& Custom(std::string_view key, std::function<orvcore::Error(const json&)> read);
  // A text whose presence counts, even when empty (absent and null leave out
  // empty); another kind fails as String does.
  Binder& OptionalString(std::string_view key, std::optional<std::string>& out);
  // A key that is allowed but read by someone else (for strict readers).
  Binder& Ignore(std::string_view key);
  // A password, token or key: the text under key, or the content of the file
  // named under key + "_file" (see above). The optional form is set only
  // when either key is present.
  Binder& Secret(std::string_view key, std::string& out);
  Binder& Secret(std::string_view key, std::optional<std::string>& out);

  // Makes the key of the last binding mandatory (see above).
  Binder& Required(std::string message);

  // Binds obj. Null binds nothing and succeeds. A value that is no object
  // fails with "json: cannot unmarshal <kind> into <what>"; when what is
  // empty it binds nothing and succeeds (as for a nested element).
  orvcore::Error Bind(const json& obj, std::string_view what = "") const;

  // Parses text and binds it. Blank text and null leave every member at its
  // default. A value that is no object fails with
  // "json: cannot unmarshal <kind> into <what>"; when what is empty such a
  // value binds nothing and succeeds. The parser's message is returned for a
  // syntax error, and text nested deeper than MaxDepth levels is refused.
  orvcore::Error BindText(std::string_view text, std::string_view what) const;

  // The value under key as this binder matches keys (nullptr: absent).
  const json* Find(const json& obj, std::string_view key) const;

 private:
  struct SecretState {
    std::string key, fileKey;
    std::string* out = nullptr;
    std::optional<std::string>* optOut = nullptr;
    bool valueSet = false;
    std::optional<std::string> file;
  };
  enum class Kind { String, Bool, Int, Uint, Float, StringList, StringMapVec, StringMapMap, Duration, Raw, Object,
                    ObjectList, Custom, Ignore };
  struct Binding {
    std::string key;
    Kind kind;
    void* out = nullptr;
    std::string typeName, elementTypeName;
    std::function<orvcore::Error(const json&)> read;
    bool required = false;
    std::string requiredMessage;
    SecretState* secret = nullptr;  // the text key of a Secret pair
  };
  Binder& addSecret(std::string_view key, std::string* out, std::optional<std::string>* optOut);
  orvcore::Error readSecrets() const;
  Binder& add(std::string_view key, Kind kind, void* out);
  orvcore::Error bindOne(const Binding& b, const json& v) const;
  bool missing(const Binding& b, const json& obj) const;
  const std::string* nearestKey(std::string_view key) const;

  UnknownKeys unknown_;
  KeyCase keyCase_;
  std::vector<Binding> bindings_;
  std::vector<std::unique_ptr<SecretState>> secrets_;
};

// Limit of a secret file (a password or token, not a document).
inline constexpr size_t kMaxSecretBytes = 64u << 10;  // 64 KiB

// Limits of ReadJson and BindText.
inline constexpr size_t kMaxFileBytes = 16u << 20;  // 16 MiB
inline constexpr int kMaxDepth = 64;

struct ReadOptions {
  // Read only the first JSON value of the file and ignore what follows it
  // (the central, collectors and sinks files); otherwise the whole file must
  // be one value (the router and receivers files).
  bool firstValueOnly = false;
};

// Reads a configuration file into out. Errors:
//   "open <path>: <system text>"       the file cannot be opened (*openFailed set)
//   "read <path>: <system text>"       reading failed (a directory, an I/O error)
//   "read <path>: larger than 16 MiB"  the file is too big to be a configuration
//   "<path>: nested deeper than 64 levels"
//   the JSON parser's message          a syntax error
// ordered_json keeps the keys in the order of the file.
orvcore::Error ReadJson(const std::string& path, json& out, ReadOptions opts = {}, bool* openFailed = nullptr);
orvcore::Error ReadJson(const std::string& path, ordered_json& out, ReadOptions opts = {}, bool* openFailed = nullptr);

// Parses text into a JSON value; the error carries the parser's message.
orvcore::Error Parse(std::string_view text, json& out);

// The deepest nesting of arrays and objects in JSON text, counted up to
// limit + 1 (strings are skipped, so brackets inside them do not count).
int NestingDepth(std::string_view text, int limit = kMaxDepth);

}  // namespace orvconfig
