// GET /api/invite: the name of the room an invitation leads to, for anyone holding its key.
#include "room_fixture.h"

namespace rooms::testing {
namespace {

using InviteTest = RoomsTest;

TEST_F(InviteTest, NamesTheRoomOfAKnownKeyOnly) {
  Tab ana = signIn("ana");
  std::string key = createRoom(ana, "Turma \\\"do\\\" Café");
  // Signed out or in, the key is enough; banned and expelled people know the name already.
  for (const Tab* t : {(const Tab*)nullptr, (const Tab*)&ana}) {
    http::Response w = get(t, "/api/invite?room=" + key, &Service::invite);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "{\"name\":\"Turma \\\"do\\\" Café\"}\n");
  }
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {std::string(32, '0'), upper, key.substr(1), key + "0", std::string(), "../" + key}) {
    http::Response w = get(nullptr, "/api/invite?room=" + bad, &Service::invite);
    EXPECT_EQ(w.status(), 404) << bad;
    EXPECT_EQ(error(w), "Servidor ou convite inválido.") << bad;
  }
}

}  // namespace
}  // namespace rooms::testing
