// The holder rule as a table: operation class x the reader's holder state,
// and the classes of the requests.
#include "holder_rule.h"

#include <gtest/gtest.h>

namespace {

using tallidord::ClassOf;
using tallidord::DecideHolder;
using tallidord::HolderChange;
using tallidord::HolderDecision;
using tallidord::HolderState;
using tallidord::OperationClass;
using td::wire::MessageType;

// Checks the holder rule by calling its functions directly, with no daemon process or reader.
// ClassOf turns a request type and its value into an operation class, and DecideHolder turns such
// a class and the reader's holder state into a decision. HolderStillHolds draws the line in time
// after which a holder no longer counts. The tests take the steps separately, so a failure points
// at one of them.
TEST(DaemonHolderRule, DecidesEveryClassAgainstEveryHolderState) {
    struct Case {
        OperationClass operation;
        HolderState holder;
        HolderDecision expected;
    };
    // Three classes times four states give twelve rows; a new class or state needs its rows here.
    // The decision's first value is true just for HolderState::Other, and then the holder is kept.
    // A quiet holder loses the reader even to an Ordinary operation. EndsHold gives Released even
    // where nobody holds, so whoever applies the decision has to accept a release without a
    // holder.
    const Case cases[] = {
        {OperationClass::Ordinary, HolderState::None, {false, HolderChange::Keep}},
        {OperationClass::Ordinary, HolderState::Caller, {false, HolderChange::Keep}},
        {OperationClass::Ordinary, HolderState::Other, {true, HolderChange::Keep}},
        {OperationClass::Ordinary, HolderState::OtherQuiet, {false, HolderChange::Released}},
        {OperationClass::TakesHold, HolderState::None, {false, HolderChange::CallerHolds}},
        {OperationClass::TakesHold, HolderState::Caller, {false, HolderChange::CallerHolds}},
        {OperationClass::TakesHold, HolderState::Other, {true, HolderChange::Keep}},
        {OperationClass::TakesHold, HolderState::OtherQuiet, {false, HolderChange::CallerHolds}},
        {OperationClass::EndsHold, HolderState::None, {false, HolderChange::Released}},
        {OperationClass::EndsHold, HolderState::Caller, {false, HolderChange::Released}},
        {OperationClass::EndsHold, HolderState::Other, {true, HolderChange::Keep}},
        {OperationClass::EndsHold, HolderState::OtherQuiet, {false, HolderChange::Released}},
    };
    for (const Case& one : cases) {
        // The numbers in the message identify the row, as a scoped enum does not print by itself.
        EXPECT_EQ(DecideHolder(one.operation, one.holder), one.expected)
            << "class " << static_cast<int>(one.operation) << ", holder state " << static_cast<int>(one.holder);
    }
}

TEST(DaemonHolderRule, NamesTheOperationsThatChangeTheReaderForEveryone) {
    struct Case {
        MessageType type;
        int32_t value;
        OperationClass expected;
    };
    // The value decides for SetSettingMode: 1 takes the hold, 0 ends it. A value of 1 alone does
    // not take one, as the SetLed and SetEventMode rows show.
    const Case cases[] = {
        {MessageType::SetSettingMode, 1, OperationClass::TakesHold},
        {MessageType::SetSettingMode, 0, OperationClass::EndsHold},
        {MessageType::WriteEeprom, 0, OperationClass::TakesHold},
        {MessageType::DeleteEeprom, 0, OperationClass::TakesHold},
        {MessageType::SetSoftwareUpdateFlag, 0, OperationClass::TakesHold},
        {MessageType::DeleteProgramMemory, 0, OperationClass::TakesHold},
        {MessageType::WriteProgramMemory, 0, OperationClass::TakesHold},
        {MessageType::ResetReader, 0, OperationClass::EndsHold},
        {MessageType::ReadEeprom, 0, OperationClass::Ordinary},
        {MessageType::SetLed, 1, OperationClass::Ordinary},
        {MessageType::QueryKey, 0, OperationClass::Ordinary},
        {MessageType::ReadProgramMemory, 0, OperationClass::Ordinary},
        {MessageType::SetEventMode, 1, OperationClass::Ordinary},
    };
    for (const Case& one : cases) {
        EXPECT_EQ(ClassOf(one.type, one.value), one.expected) << "type " << static_cast<int>(one.type);
    }
}

TEST(DaemonHolderRule, AHolderLetsGoAfterItsQuietTime) {
    // The limit itself is already too late: one millisecond before kHolderQuietMs the hold stands,
    // at exactly kHolderQuietMs it is gone.
    EXPECT_TRUE(tallidord::HolderStillHolds(td::wire::kHolderQuietMs - 1));
    EXPECT_FALSE(tallidord::HolderStillHolds(td::wire::kHolderQuietMs));
}

}  // namespace
