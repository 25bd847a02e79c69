// Every result code of the C interface is named by its block's own text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ipcblocks/fifo.h"
#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/itemtable.h"
#include "ipcblocks/os.h"
#include "ipcblocks/status.h"

namespace {

// Pins down the wording of the C interface's text functions. A parameterised test compares
// ipcb_error_text with literal strings, and the loops after it compare the same function with the
// classes' CodeText and sweep it for empty answers. The later tests turn to ipcb_error_message,
// which puts block kind, name and cause into a caller's buffer, and to the form of the version
// string.
struct TextCase {
  uint32_t code;
  char const* text;
};

class ErrorTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorTextTest, NamesTheCode) {
  EXPECT_STREQ(ipcb_error_text(GetParam().code), GetParam().text);
}

// The rows that add 1 to a family's last code expect no text there, so appending a code to a
// family means moving its row to the new end.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ErrorTextTest,
    ::testing::Values(
        TextCase{static_cast<uint32_t>(CCircularFifo::FIFO_ERR_OVERRUN),
                 "Fifo OVERRUN. Data has been lost."},
        TextCase{static_cast<uint32_t>(CCircularFifo::FIFO_ERR_INVALID_SIZE),
                 "Invalid size: capacity or element size 0, or the FIFO too large or damaged"},
        TextCase{IPCB_ERR_NOT_FOUND, "No FIFO of that name"},
        TextCase{static_cast<uint32_t>(CXSharedMemObject::SMO_ERR_OK),
                 "CXSharedMemObject: No error"},
        TextCase{static_cast<uint32_t>(CXSharedMemObject::SMO_ERR_FULL),
                 "CXSharedMemObject: The shared memory is full"},
        TextCase{CStatus::STATUS_ERR_OK, "No error registered."},
        TextCase{CStatus::STATUS_ERR_DONT_EXIST, "Unable to open, doesn't exist."},
        TextCase{ipcb::os::kErrorFileNotFound, "No object of that name"},
        TextCase{ipcb::os::kErrorSuccess, "No error"},
        // Just outside each family's range.
        TextCase{static_cast<uint32_t>(CCircularFifo::FIFO_ERR_INVALID_SIZE) + 1, "Unknown error"},
        TextCase{static_cast<uint32_t>(CXSharedMemObject::SMO_ERR_FULL) + 1, "Unknown error"},
        TextCase{CStatus::STATUS_ERR_DONT_EXIST + 1, "Unknown error"},
        TextCase{0xFFFFFFFFu, "Unknown error"}));

TEST(ErrorTextTest, ClassTextsAgreeWithTheCInterface) {
  // Stepping by one through the range also demands that it has no gaps: a null from CodeText would
  // not match the C interface's text.
  for (unsigned long c = CXSharedMemObject::SMO_ERR_OK; c <= CXSharedMemObject::SMO_ERR_FULL; ++c)
    EXPECT_STREQ(CXSharedMemObject::CodeText(c), ipcb_error_text(static_cast<uint32_t>(c)));
  for (unsigned long c = CStatus::STATUS_ERR_OK; c <= CStatus::STATUS_ERR_DONT_EXIST; ++c)
    EXPECT_STREQ(CStatus::CodeText(c), ipcb_error_text(static_cast<uint32_t>(c)));
  // CodeText answers null for a code outside its range, whereas ipcb_error_text gives "Unknown
  // error".
  EXPECT_EQ(CStatus::CodeText(CStatus::STATUS_ERR_OK - 1), nullptr);
  EXPECT_EQ(CXSharedMemObject::CodeText(CXSharedMemObject::SMO_ERR_OK - 1), nullptr);
}

// No code, known or not, has an empty text: every family's range, the layer's numbers, the
// faces' codes, their neighbours and a sweep of the 32-bit space.
TEST(ErrorTextTest, NoCodeHasAnEmptyText) {
  std::vector<uint32_t> codes;
  for (uint32_t c = 0; c < 2000; ++c) codes.push_back(c);
  for (uint32_t c = 0x600024E0u; c < 0x60002660u; ++c) codes.push_back(c);
  for (uint32_t c = 0x69700000u; c < 0x69700010u; ++c) codes.push_back(c);
  // The counter is 64 bits wide because a 32-bit one would wrap and never pass the limit. The step
  // yields 256 codes, each with a different top byte, ending at 0xFF01916D, so the highest code is
  // added separately.
  for (uint64_t c = 0; c <= 0xFFFFFFFFull; c += 0x01000193ull)
    codes.push_back(static_cast<uint32_t>(c));
  codes.push_back(0xFFFFFFFFu);
  for (uint32_t c : codes) {
    char const* t = ipcb_error_text(c);
    // Has to be an ASSERT, since the next check dereferences the pointer.
    ASSERT_NE(t, nullptr) << std::hex << c;
    EXPECT_NE(t[0], '\0') << std::hex << c;
    char buffer[256];
    EXPECT_GT(ipcb_error_message(c, "fifo", "x", buffer, sizeof buffer), 0u) << std::hex << c;
    // The prefix is 10 characters, so anything longer proves that a cause follows the name.
    EXPECT_GT(std::strlen(buffer), std::strlen("fifo \"x\": ")) << std::hex << c;
  }
  // The class's own table keeps its empty text; only the C interface words it.
  EXPECT_STREQ(CCircularFifo::GetErrorString(CCircularFifo::FIFO_ERR_INVALID_SIZE), "");
}

// The message every face prints names the block and the cause.
TEST(ErrorTextTest, MessagesNameTheBlock) {
  char buffer[256];
  // The length, 29 here, leaves out the terminator and is kept for the truncation checks below.
  uint32_t const n =
      ipcb_error_message(IPCB_ERR_NOT_FOUND, "fifo", "readings", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "fifo \"readings\": no such FIFO");
  EXPECT_EQ(n, std::strlen(buffer));
  ipcb_error_message(IPCB_STATUS_ERR_DONT_EXIST, "status", "s", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "status \"s\": no such status block");
  ipcb_error_message(IPCB_SMO_ERR_DONT_EXIST, "table", "t", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "table \"t\": no such item table");
  ipcb_error_message(IPCB_ERR_WRONG_KIND, "fifo", "s", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "fifo \"s\": another kind of block (not a FIFO) holds that name");
  // Names are escaped as `ipcblocks ls` prints them.
  ipcb_error_message(IPCB_ERR_NOT_FOUND, "fifo", "a\nb\"c\\", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "fifo \"a\\nb\\\"c\\\\\": no such FIFO");
  // The control byte and the lone 0xff become hex escapes, while c3 a9, a valid UTF-8 pair, passes
  // through unchanged.
  ipcb_error_message(IPCB_ERR_NOT_FOUND, "fifo", "\x01\xff\xc3\xa9", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "fifo \"\\x01\\xff\xc3\xa9\": no such FIFO");
  // Cut to the buffer, the full length returned.
  char small[8];
  // Eight bytes hold seven characters and the terminator, yet the result is still 29, so a caller
  // detects a cut when the result is not below the buffer size.
  EXPECT_EQ(ipcb_error_message(IPCB_ERR_NOT_FOUND, "fifo", "readings", small, sizeof small), n);
  EXPECT_STREQ(small, "fifo \"r");
  // A null buffer of size 0 just measures; a buffer for the whole message needs one byte more than
  // the result.
  EXPECT_EQ(ipcb_error_message(IPCB_ERR_NOT_FOUND, "fifo", "readings", nullptr, 0), n);
}

// Something like 1.2.3 passes; a suffix such as 1.2.3-rc1 fails on its first non-digit.
TEST(VersionTest, IsMajorMinorPatch) {
  std::string const v = ipcb_version();
  int dots = 0;
  for (char c : v) {
    if (c == '.')
      ++dots;
    else
      EXPECT_TRUE(c >= '0' && c <= '9') << v;
  }
  EXPECT_EQ(dots, 2) << v;
}

}  // namespace
