// /bots/messages as the route runs it: the first line is the Authorization value ("T"
// stands for the installed bot's own token), the rest is the POST body.
#include <memory>

#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
#include "fuzz/fuzz.h"
#include "server/accounts/account_store.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/rooms/service.h"

namespace {

const std::string kRoom(32, 'r');
const std::string kBot(32, 'b');
const std::string kSecret(64, 's');

struct World {
  base::ManualClock clock;
  std::unique_ptr<rooms::Service> svc;
  World() {
    std::string file = R"({")" + kRoom + R"(":{"Name":"Sala","Channels":[{"id":"geral","name":"geral"}],)"
                       R"("Bots":{")" + kBot + R"(":{"ID":")" + kBot + R"(","Name":"Robô","Channel":"geral",)"
                       R"("Read":true,"Digest":")" + base::sessionDigest(kSecret) + R"("}}}})";
    rooms::Rooms all;
    FUZZ_CHECK(rooms::decodeRooms(file, all).ok());
    std::shared_ptr<accounts::accountStore> store;
    FUZZ_CHECK(accounts::accountStore::loadAccounts("", false, store, {}).ok());
    svc = std::make_unique<rooms::Service>(std::move(all), "", nullptr, store, nullptr, clock);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  auto [auth, body] = fuzz::splitLine(fuzz::text(data, size));
  http::Request req;
  req.method = size % 7 == 0 ? "GET" : "POST";
  req.setTarget("/bots/messages");
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", auth == "T" ? "Bearer " + kRoom + "." + kBot + "." + kSecret : std::string(auth));
  req.body = std::string(body);
  http::Response w;
  world.svc->botMessages(req, w);
  // Posts come 3 s apart at most; let the clock move so later inputs reach the post.
  world.clock.advance(std::chrono::seconds(5));
  FUZZ_CHECK(w.status() != 500);
  if (req.method == "POST") FUZZ_CHECK(base::parseFirst(w.body()).has_value());
  return 0;
}
