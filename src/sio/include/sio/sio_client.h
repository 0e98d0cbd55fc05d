#pragma once

#include "sio/client.h"
#include "sio/message.h"
#include "sio/socket.h"
