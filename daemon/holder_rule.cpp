/*
 * Sorts request types into the classes DecideHolder works from, and keeps no state of its own.
 */
#include "holder_rule.h"

namespace tallidord {

using td::wire::MessageType;

OperationClass ClassOf(MessageType type, int32_t value) {
    switch (type) {
        case MessageType::SetSettingMode:
            // Only SetSettingMode looks at the value: 1 takes the hold and 0 ends it.
            return value != 0 ? OperationClass::TakesHold : OperationClass::EndsHold;
        case MessageType::WriteEeprom:
        case MessageType::DeleteEeprom:
        case MessageType::SetSoftwareUpdateFlag:
        case MessageType::DeleteProgramMemory:
        case MessageType::WriteProgramMemory:
            return OperationClass::TakesHold;
        case MessageType::ResetReader:
            return OperationClass::EndsHold;
        default:
            return OperationClass::Ordinary;
    }
}

}  // namespace tallidord
