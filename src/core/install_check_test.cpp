/*
 * Feeds parse_uri_lines() a sample of apt-get output that mixes progress text, well-formed
 * addresses and malformed lines, and checks which entries survive and how they are decoded.
 */
#include "core/install_check.h"

#include <gtest/gtest.h>

namespace kest {
namespace {

TEST(InstallCheckTest, UriLinesOfAptGet) {
  const std::vector<std::string> output = {
      "Reading package lists...\n",
      "'http://deb.example/pool/m/mesa/libgbm1_22.3.6-1%2bdeb12u2_amd64.deb' libgbm1_22.3.6-1+deb12u2_amd64.deb "
      "38132 MD5Sum:b346f99cdc30de3f752cd65c5a63b08d\n",
      "'http://deb.example/pool/f/fonts-droid-fallback_6.0.1r16-1.1_all.deb' "
      "fonts-droid-fallback_1%3a6.0.1r16-1.1_all.deb 1806736 SHA256:00\n",
      "'http://deb.example/pool/libc6_2.36-9_i386.deb' libc6_2.36-9_i386.deb 100 \n",
      "'http://deb.example/pool/local_1_none.deb' local_1_none.deb 1 \n",
      "'broken line\n",
      "'http://deb.example/pool/odd.deb' odd.deb 1 \n",
  };
  const auto lines = InstallCheck::parse_uri_lines(output, "amd64");
  // Three of the seven lines are dropped: the progress text has no opening quote, the broken line
  // has no closing one, and "odd" does not split into three parts.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].name, "libgbm1");
  EXPECT_EQ(lines[0].version, "22.3.6-1+deb12u2");
  // The address keeps its "%2b", while the version above is decoded.
  EXPECT_EQ(lines[0].uri, "http://deb.example/pool/m/mesa/libgbm1_22.3.6-1%2bdeb12u2_amd64.deb");
  EXPECT_EQ(lines[1].name, "fonts-droid-fallback");
  EXPECT_EQ(lines[1].version, "1:6.0.1r16-1.1");  // the epoch apt quotes as %3a
  EXPECT_EQ(lines[2].name, "libc6:i386");         // a foreign architecture
  EXPECT_EQ(lines[3].name, "local");              // no architecture
}

}  // namespace
}  // namespace kest
