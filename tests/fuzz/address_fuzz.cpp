// Checks of addresses from outside: bare e-mail addresses, the https URL of --connect
// and the media server URL from the environment.
#include <memory>

#include "fuzz/fuzz.h"
#include "server/accounts/address.h"
#include "server/media/media_server.h"
#include "server/startup/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  accounts::isBareAddress(in);

  std::string url;
  if (startup::checkConnectURL(in, url).ok()) {
    std::string again;
    FUZZ_CHECK(startup::checkConnectURL(url, again).ok());
    FUZZ_CHECK(again == url);
  }

  std::shared_ptr<const media::mediaServer> media;
  auto env = [&](const char* name) -> std::string {
    std::string_view n(name);
    if (n.ends_with("_URL")) return std::string(in);
    if (n.ends_with("_KEY")) return "chave";
    if (n.ends_with("_SECRET")) return "0123456789abcdef0123456789abcdef0123";
    return "";
  };
  if (media::configuredMediaServer(media, env).ok() && media) {
    media->serviceBase();
    startup::contentSecurityPolicy(media.get(), ".media.example");
  }
  return 0;
}
