// --trace: every report sent to and received from the reader, printed on
// standard error as a timestamped hex dump by the library's monitor callback.
#pragma once

#include <cstdint>

#include "tallidor_usb.h"

namespace tdusb {

void TD_CALL TraceReport(const uint8_t* report, int32_t length, int32_t direction);

// While one lives, the reports sent after the first (the command that asks
// for a secret) carry the secret: the trace prints them masked.
struct SecretInTrace {
    SecretInTrace();
    ~SecretInTrace();
    SecretInTrace(const SecretInTrace&) = delete;
    SecretInTrace& operator=(const SecretInTrace&) = delete;
};

}  // namespace tdusb
