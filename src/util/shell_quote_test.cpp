/*
 * Runs awkward texts through both quoting functions and then through a real bash, so the tests
 * compare what the shell reads back as well as the written form. Each script leaves its result in
 * the variable v, which the helper prints between angle brackets.
 */
#include "util/shell_quote.h"

#include <gtest/gtest.h>

#include "os/process_manager.h"
#include "util/text.h"

namespace kest {
namespace {

// What bash makes of `assignment` followed by printing the variable.
OptString bash_value_of(const std::string& script) {
  return ProcessManager::run_get_output({"bash", "-c", script + "\nprintf '<%s>' \"$v\""}, "");
}

const char* const kHostile[] = {
    "plain",           "two words",
    "quote \" inside", "dollar $HOME and ${PATH} and $(touch /tmp/kest-pwned)",
    "back `id` quote", "back\\slash \\\" \\$",
    "single ' quote",  "new\nline",
    "glob * ? [a]",    "",
};

TEST(ShellQuoteTest, EscapedTextInDoubleQuotesStaysLiteral) {
  EXPECT_EQ(escape_for_double_quotes("a\\b\"c$d`e'f"), "a\\\\b\\\"c\\$d\\`e'f");
  for (const char* text : kHostile) {
    EXPECT_EQ(bash_value_of("v=\"" + escape_for_double_quotes(text) + "\""), "<" + std::string(text) + ">") << text;
  }
}

TEST(ShellQuoteTest, QuotedWordStaysOneLiteralWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/share/kest-system/data/temp/install.sh", "/usr/share/kest-system/data/temp/install.sh"},
      {"a+b,c@d:e_f.g-h", "a+b,c@d:e_f.g-h"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"~user", "'~user'"},
      {"a=b", "'a=b'"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(shell_quote(text), quoted) << text;
  for (const char* text : kHostile) {
    // The word count comes before the text: "two words" must give "1:two words", where an unquoted
    // one would give "2:two". The empty text must also count as one word, giving "1:".
    EXPECT_EQ(bash_value_of("set -- " + shell_quote(text) + "\nv=\"$#:$1\""), "<1:" + std::string(text) + ">") << text;
  }
}

}  // namespace
}  // namespace kest
