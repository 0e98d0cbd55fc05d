#pragma once

#include "board_root.h"
#include "event_log.h"

namespace device_test {

using test_support::BoardRoot;
using test_support::EventLog;

}  // namespace device_test
