/*
 * Decodes small YAML texts into records and checks the lenient conversions, the handling of absent
 * keys and the wording of errors. Each record type lists its YAML keys and the members they fill
 * in a static field table, which WeakDecode uses to place values, also in nested records and
 * lists. Most tests go through Decode, which starts from a record with default values. The test of
 * absent keys calls WeakDecode directly, since it needs a record that is already filled.
 */
#include "core/weak_decode.h"

#include <gtest/gtest.h>

namespace tarnwick::core {
namespace {

// The nested record, used alone, in a list and as a single value standing for a list.
struct Entry {
  std::string Addr;
  bool Trusted = false;
  static const FieldTable<Entry>& Fields() {
    // Built once, on the first call. A key missing from this table is reported as invalid when it
    // appears in the YAML.
    static const FieldTable<Entry> t{{"addr", &Entry::Addr}, {"trusted", &Entry::Trusted}};
    return t;
  }
};

// Has a member for each kind of target the tests need. A new member must also be entered in the
// table below, or its key is refused.
struct Settings {
  std::uint32_t U32 = 0;
  std::int8_t I8 = 0;
  std::int64_t I64 = 0;
  bool Flag = false;
  std::string Text;
  double Ratio = 0;
  std::vector<std::string> Names;
  std::vector<Entry> Entries;
  Entry One;
  std::map<std::string, int> Weights;
  // A YAML null leaves this empty, while a plain number such as U32 just ends up 0.
  std::optional<int> Maybe;
  // Takes the YAML node as it stands, so its content can be of any shape.
  YAML::Node Raw;
  static const FieldTable<Settings>& Fields() {
    static const FieldTable<Settings> t{
        {"u32", &Settings::U32},         {"i8", &Settings::I8},           {"i64", &Settings::I64},
        {"flag", &Settings::Flag},       {"text", &Settings::Text},       {"ratio", &Settings::Ratio},
        {"names", &Settings::Names},     {"entries", &Settings::Entries}, {"one", &Settings::One},
        {"weights", &Settings::Weights}, {"maybe", &Settings::Maybe},     {"raw", &Settings::Raw},
    };
    return t;
  }
};

base::Result<Settings> Decode(const std::string& yaml) {
  Settings s;
  // An error converts to true when it is set. The partly filled record is then dropped and only
  // the error returned.
  if (auto err = WeakDecode(YAML::Load(yaml), s)) return base::Fail(err);
  return s;
}

TEST(WeakDecode, WeakScalarConversions) {
  struct Case {
    const char* yaml;
    std::function<void(const Settings&)> check;
  };
  // Numbers may be quoted, hexadecimal or boolean, and 2.0 is taken as an integer because it has
  // no fraction; 1.5 is refused in the Errors test. 4294967295 and -128 are the last values that
  // fit their types. An unquoted true becomes the text "1", but a quoted one stays as written.
  const Case cases[] = {
      {"u32: '5'", [](const Settings& s) { EXPECT_EQ(s.U32, 5u); }},
      {"u32: 4294967295", [](const Settings& s) { EXPECT_EQ(s.U32, 4294967295u); }},
      {"u32: 0x10", [](const Settings& s) { EXPECT_EQ(s.U32, 16u); }},
      {"u32: true", [](const Settings& s) { EXPECT_EQ(s.U32, 1u); }},
      {"u32: 2.0", [](const Settings& s) { EXPECT_EQ(s.U32, 2u); }},
      {"i8: -128", [](const Settings& s) { EXPECT_EQ(s.I8, -128); }},
      {"i64: -9223372036854775808", [](const Settings& s) { EXPECT_EQ(s.I64, INT64_MIN); }},
      {"flag: 1", [](const Settings& s) { EXPECT_TRUE(s.Flag); }},
      {"flag: '1'", [](const Settings& s) { EXPECT_TRUE(s.Flag); }},
      {"flag: 'true'", [](const Settings& s) { EXPECT_TRUE(s.Flag); }},
      {"flag: 7", [](const Settings& s) { EXPECT_TRUE(s.Flag); }},
      {"flag: ''", [](const Settings& s) { EXPECT_FALSE(s.Flag); }},
      {"text: true", [](const Settings& s) { EXPECT_EQ(s.Text, "1"); }},
      {"text: false", [](const Settings& s) { EXPECT_EQ(s.Text, "0"); }},
      {"text: 'true'", [](const Settings& s) { EXPECT_EQ(s.Text, "true"); }},  // quoted: a text already
      {"text: 53", [](const Settings& s) { EXPECT_EQ(s.Text, "53"); }},
      {"ratio: '0.25'", [](const Settings& s) { EXPECT_DOUBLE_EQ(s.Ratio, 0.25); }},
      {"ratio: 3", [](const Settings& s) { EXPECT_DOUBLE_EQ(s.Ratio, 3); }},
      {"maybe: 4", [](const Settings& s) { EXPECT_EQ(s.Maybe, 4); }},
      {"maybe: ~", [](const Settings& s) { EXPECT_FALSE(s.Maybe); }},
      {"u32: ~", [](const Settings& s) { EXPECT_EQ(s.U32, 0u); }},
  };
  for (const auto& tc : cases) {
    auto s = Decode(tc.yaml);
    ASSERT_TRUE(s) << tc.yaml << ": " << s.error().Message();
    // The check functions do not know which case they belong to, so the trace adds the YAML to
    // their failures.
    SCOPED_TRACE(tc.yaml);
    tc.check(*s);
  }
}

TEST(WeakDecode, ListsRecordsAndMaps) {
  auto s = Decode(R"(
names: single
entries:
  - addr: udp://192.0.2.1
    trusted: 1
  - addr: 192.0.2.2
one: {addr: tls://192.0.2.3:853}
weights: {a: '1', b: 2}
raw: [x, {y: z}]
)");
  ASSERT_TRUE(s) << s.error().Message();
  // A single scalar where a list is expected becomes a list of one.
  EXPECT_EQ(s->Names, std::vector<std::string>{"single"});
  ASSERT_EQ(s->Entries.size(), 2u);
  EXPECT_EQ(s->Entries[0].Addr, "udp://192.0.2.1");
  EXPECT_TRUE(s->Entries[0].Trusted);
  EXPECT_EQ(s->Entries[1].Addr, "192.0.2.2");
  EXPECT_FALSE(s->Entries[1].Trusted);
  EXPECT_EQ(s->One.Addr, "tls://192.0.2.3:853");
  EXPECT_EQ(s->Weights, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  ASSERT_TRUE(s->Raw.IsSequence());
  // Counts the top-level elements only: x and the mapping {y: z}.
  EXPECT_EQ(s->Raw.size(), 2u);

  // A single record where a list of records is expected is a list of one.
  auto one = Decode("entries: {addr: 192.0.2.9}\nnames: [a, 5, true]");
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_EQ(one->Entries.size(), 1u);
  EXPECT_EQ(one->Entries[0].Addr, "192.0.2.9");
  // List elements follow the same rules as single texts, so 5 becomes "5" and true becomes "1".
  EXPECT_EQ(one->Names, (std::vector<std::string>{"a", "5", "1"}));
}

// Decoding writes over an existing record and touches only the keys present, so values set
// beforehand act as defaults. A null node, whether built empty or read from "~", counts as no
// settings and is no error.
TEST(WeakDecode, AbsentKeysKeepValuesAndEmptySettingsAreFine) {
  Settings s;
  s.U32 = 42;
  s.Text = "kept";
  EXPECT_TRUE(WeakDecode(YAML::Load("flag: true"), s).Ok());
  EXPECT_EQ(s.U32, 42u);
  EXPECT_EQ(s.Text, "kept");
  EXPECT_TRUE(s.Flag);
  EXPECT_TRUE(WeakDecode(YAML::Node(), s).Ok());
  EXPECT_TRUE(WeakDecode(YAML::Load("~"), s).Ok());
}

TEST(WeakDecode, Errors) {
  struct Case {
    const char* yaml;
    const char* want;  // a part of the error text
  };
  // Unknown keys are gathered into one message in the order of the text: foo before bar. Errors in
  // nested values are prefixed with the path, here the key and then the list index. 4294967296 and
  // 128 are each one above the largest value of their type, and a negative number has a message of
  // its own.
  const Case cases[] = {
      {"nope: 1", "invalid keys: nope"},
      {"u32: 1\nfoo: 2\nbar: 3", "invalid keys: foo, bar"},
      {"entries: [{addr: a, port: 53}]", "'entries': [0]: invalid keys: port"},
      {"u32: abc", "'u32': cannot parse \"abc\""},
      {"u32: -1", "'u32': \"-1\" is negative"},
      {"u32: 4294967296", "'u32': \"4294967296\" overflows"},
      {"i8: 128", "'i8': \"128\" overflows"},
      {"u32: 1.5", "'u32': cannot parse \"1.5\""},
      {"u32: [1]", "'u32': expected an unsigned integer, got list"},
      {"flag: maybe", "'flag': cannot parse \"maybe\" as a boolean"},
      {"text: {a: b}", "'text': expected a text, got mapping"},
      {"one: text", "'one': expected a mapping, got text"},
      {"[1, 2]", "settings should be a mapping, got list"},
  };
  for (const auto& tc : cases) {
    auto s = Decode(tc.yaml);
    ASSERT_FALSE(s) << tc.yaml;
    EXPECT_NE(s.error().Message().find(tc.want), std::string::npos) << tc.yaml << " gave: " << s.error().Message();
  }
}

}  // namespace
}  // namespace tarnwick::core
