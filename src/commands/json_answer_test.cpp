/*
 * Checks the escaping of answer texts by reading them back with an independent JSON parser, and
 * the exact layout of the envelope.
 */
#include "commands/json_answer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kest {
namespace {

TEST(JsonAnswerTest, EveryTextBecomesOneJsonStringThatReadsBackTheSame) {
  // The explicit length of 8 keeps the part after the zero byte, where a plain literal would end
  // after "nul". The openssl text tries to close its string and add a field of its own.
  const std::string cases[] = {
      "",
      "plain",
      "say \"hi\"",
      "C:\\dir\\",
      "a\nb\r\tc",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "openssl\" , \"version\" : \"9.9-urgent-security-fix",
      "\xc3\xa9t\xc3\xa9",
  };
  for (const std::string& text : cases) {
    const std::string json = "\"" + json::escape_text(text) + "\"";
    EXPECT_EQ(json.find('\0'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), text) << json;
    EXPECT_EQ(json::value(text), json::escape_text(text));
  }
  EXPECT_EQ(json::value(std::nullopt), "");
}

TEST(JsonAnswerTest, EnvelopeMessagesAreEscaped) {
  const std::string answer = json::envelope(false, "Project \"x\" \n failed");
  // The exact comparison fixes the blanks around the braces and commas, which parsing alone would
  // not notice.
  EXPECT_EQ(answer, " { \"success\" : \"false\" , \"message\" : \"Project \\\"x\\\" \\n failed\" } ");
  EXPECT_EQ(nlohmann::json::parse(answer).at("message"), "Project \"x\" \n failed");
}

}  // namespace
}  // namespace kest
