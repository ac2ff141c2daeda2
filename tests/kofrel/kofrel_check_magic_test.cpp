// The state check: accepted states pass, misuse prints its message and aborts.
#include <gtest/gtest.h>

#include "kofrel_private.h"

namespace {


TEST(CheckMagic, AcceptsStatesInTheMask) {
    kofrel_handle h(KOFREL_READ_MAGIC, nullptr);
    h.state = KOFREL_STATE_DATA;
    kofrel::check_magic(&h, KOFREL_READ_MAGIC, KOFREL_STATE_HEADER | KOFREL_STATE_DATA, "f");
    // The mask is a set of bits: the handle's one state has to be among them, so DATA passes
    // against HEADER | DATA.
    h.state = KOFREL_STATE_FATAL;
    kofrel::check_magic(&h, KOFREL_READ_MAGIC, KOFREL_STATE_ANY, "f");
    SUCCEED();
}

TEST(CheckMagicDeathTest, WrongStateListsBothStateSets) {
    kofrel_handle h(KOFREL_READ_MAGIC, nullptr);
    // FATAL lies outside the mask, so the call aborts. EXPECT_DEATH runs it in a child process,
    // and the ^ and $ make the message all that may reach stderr.
    h.state = KOFREL_STATE_FATAL;
    EXPECT_DEATH(kofrel::check_magic(&h, KOFREL_READ_MAGIC, KOFREL_STATE_HEADER | KOFREL_STATE_DATA,
                                     "kofrel_read_next_header"),
                 "^INTERNAL ERROR: Function 'kofrel_read_next_header' invoked with archive "
                 "structure in state 'fatal', should be in state 'header/data'\n$");
}

TEST(CheckMagicDeathTest, UnknownBitsPrintQuestionMarks) {
    kofrel_handle h(KOFREL_WRITE_MAGIC, nullptr);
    h.state = 0x0008;
    EXPECT_DEATH(kofrel::check_magic(&h, KOFREL_WRITE_MAGIC, KOFREL_STATE_NEW | 0x40, "g"),
                 "in state '\\?\\?', should be in state 'new/\\?\\?'");
}

TEST(CheckMagicDeathTest, WrongKind) {
    kofrel_handle h(KOFREL_WRITE_MAGIC, nullptr);
    EXPECT_DEATH(kofrel::check_magic(&h, KOFREL_READ_MAGIC, KOFREL_STATE_ANY, "kofrel_read_open"),
                 "^INTERNAL ERROR: Function kofrel_read_open invoked with invalid struct kofrel "
                 "structure.\n$");
}

} // namespace
