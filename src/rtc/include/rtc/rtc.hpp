// The WebRTC peer layer: include this for everything.
#pragma once

#include "rtc/candidate.hpp"
#include "rtc/channel.hpp"
#include "rtc/common.hpp"
#include "rtc/configuration.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/description.hpp"
#include "rtc/frameinfo.hpp"
#include "rtc/global.hpp"
#include "rtc/h264rtppacketizer.hpp"
#include "rtc/mediahandler.hpp"
#include "rtc/message.hpp"
#include "rtc/peerconnection.hpp"
#include "rtc/rtcpnackresponder.hpp"
#include "rtc/rtcpsrreporter.hpp"
#include "rtc/rtp.hpp"
#include "rtc/track.hpp"
