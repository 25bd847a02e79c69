// Every result code of the C interface is named by its block's own text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ipcblocks/fifo.h"
#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/itemtable.h"
#include "ipcblocks/os.h"
#include "ipcblocks/status.h"

namespace {

// Checks the texts behind the result codes from the C++ side, where the classes' own constants can
// be compared with what ipcb_error_text returns. A parameterised test takes pairs of code and
// text, among them codes one past a family's end, and a second test walks whole families and
// compares each class's CodeText with the C function. A last test checks the form of the version
// string.
struct TextCase {
  uint32_t code;
  char const* text;
};

class ErrorTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorTextTest, NamesTheCode) {
  EXPECT_STREQ(ipcb_error_text(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ErrorTextTest,
    ::testing::Values(
        TextCase{static_cast<uint32_t>(CCircularFifo::FIFO_ERR_OVERRUN),
                 "Fifo OVERRUN. Data has been lost."},
        TextCase{static_cast<uint32_t>(CCircularFifo::FIFO_ERR_INVALID_SIZE), ""},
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
  // Goes through every number from the first code to the last, so a code added in between is
  // covered without a new row; one added at the end needs a new bound.
  for (unsigned long c = CXSharedMemObject::SMO_ERR_OK; c <= CXSharedMemObject::SMO_ERR_FULL; ++c)
    EXPECT_STREQ(CXSharedMemObject::CodeText(c), ipcb_error_text(static_cast<uint32_t>(c)));
  for (unsigned long c = CStatus::STATUS_ERR_OK; c <= CStatus::STATUS_ERR_DONT_EXIST; ++c)
    EXPECT_STREQ(CStatus::CodeText(c), ipcb_error_text(static_cast<uint32_t>(c)));
  // Below its first code a class returns null, not a text, so a caller of CodeText has to test for
  // it.
  EXPECT_EQ(CStatus::CodeText(CStatus::STATUS_ERR_OK - 1), nullptr);
  EXPECT_EQ(CXSharedMemObject::CodeText(CXSharedMemObject::SMO_ERR_OK - 1), nullptr);
}

TEST(VersionTest, IsMajorMinorPatch) {
  std::string const v = ipcb_version();
  int dots = 0;
  for (char c : v) {
    // Everything but a dot must be a digit, so a suffix such as 1.2.3-rc would fail.
    if (c == '.')
      ++dots;
    else
      EXPECT_TRUE(c >= '0' && c <= '9') << v;
  }
  EXPECT_EQ(dots, 2) << v;
}

}  // namespace
