// A tool built without the MQTT bridge (Windows, or no libmosquitto) says so and fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli.h"

namespace ipcb {
namespace {

std::string Contents(std::FILE* f) {
  std::string s;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  return s;
}

TEST(ToolWithoutBridge, BridgeSaysThisBuildHasNone) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_TRUE(out && err);
  tool::Context ctx;
  ctx.out = out;
  ctx.err = err;
  EXPECT_EQ(1, tool::Main({"bridge", "fifo", "q", "--to", "mqtt://127.0.0.1:1883/q"}, ctx));
  EXPECT_NE(std::string::npos, Contents(err).find("this build has no MQTT bridge"));
  EXPECT_EQ("", Contents(out));
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace ipcb
