#pragma once
// The media server stand-in the media tests script: a loopback HTTP stub that records the
// Twirp calls it gets.
#include <string>

#include "tests/support/http_stub.h"

namespace media_test {

using FakeMediaServer = support::HttpStub;
using Recorded = support::StubRequest;
using Reply = support::StubReply;

// The media server's answer when a test scripts nothing else.
inline Reply okJson(const Recorded&) { return Reply{200, "{}"}; }

// Path prefix of the room service's Twirp methods.
inline const std::string kPrefix = "/twirp/livekit.RoomService/";

}  // namespace media_test
