/*
 * Drives /profile through the store and follows a saved profile to where it appears: the JSON
 * view, the account file, member avatars and profiles, contact cards and the artwork call. A POST
 * replaces the text fields as a set, but leaves a picture alone unless the body names it. Both
 * pictures share one version, which is part of their URLs and changes with them. Refused and
 * failed saves are checked against the GET answer and the bytes of the file, so that neither
 * memory nor disk may change.
 */
#include <gtest/gtest.h>

#include <map>

#include <boost/json/serialize.hpp>

#include "base/codec.h"
#include "server/accounts/store_fixture.h"
#include "tests/support/images.h"

namespace {

namespace json = boost::json;

class ProfileEndpoint : public testutil::StoreTest {
 protected:
  // id is looked up from the session, so the account has to be registered first.
  void SetUp() override {
    StoreTest::SetUp();
    token = registerAccount("ana@example.com", "Ana", "0001");
    id = idOf(token);
  }

  // Starts from a POST and overwrites the method, target and content type, so a GET is the same
  // request with an empty body. The text use-token stands for the member token; other text,
  // including an empty string, is sent as the session unchanged.
  http::Response call(const std::string& method, const std::string& body,
                      const std::string& contentType = "application/json",
                      const std::string& who = "use-token") {
    http::Request r = post(body, who == "use-token" ? token : who);
    r.method = method;
    r.setTarget("/profile");
    r.headers.set("Content-Type", contentType);
    http::Response w;
    store->handleProfile(r, w);
    return w;
  }

  json::value view(const http::Response& w) { return testutil::parse(w.body()); }

  // token is the session sent with requests, while id names the account in picture URLs and member
  // lookups.
  std::string token, id;
};

TEST_F(ProfileEndpoint, NeverSavedProfileAndSignedOutCaller) {
  http::Response w = call("GET", "");
  EXPECT_EQ(w.status(), 200);
  // A profile that was not saved has no keys, unlike a saved one, which lists its fields even when
  // they are empty.
  EXPECT_EQ(w.body(), "{}\n");
  EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "no-store");
  w = call("GET", "", "", "");
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(), "{\"error\":\"Entre na sua conta.\"}\n");
  // A session the store does not know gets the same 401 as no session, even with a body that would
  // be valid.
  w = call("POST", "{}", "application/json", "not-a-session");
  EXPECT_EQ(w.status(), 401);
}

TEST_F(ProfileEndpoint, TextFieldsAreReplacedOnEveryPost) {
  http::Response w = call("POST", json::serialize(json::object{
                                      {"name", "  Ana Paula "}, {"bio", std::string(200, 'b')},
                                      {"color", "#ABCdef"}, {"adult", true},
                                      {"pronouns", std::string(40, 'p')}}));
  ASSERT_EQ(w.status(), 200) << w.body();
  // Long text is cut, not refused: 200 letters of bio become 120 and 40 of pronouns become 30. No
  // picture was saved, so the version is empty along with both URLs.
  EXPECT_EQ(w.body(), "{\"adult\":true,\"avatar\":\"\",\"banner\":\"\",\"bio\":\"" +
                          std::string(120, 'b') + "\",\"color\":\"#ABCdef\",\"name\":\"Ana Paula\","
                          "\"pronouns\":\"" + std::string(30, 'p') + "\",\"version\":\"\"}\n");
  // Only "bio": the other text fields fall back to their defaults.
  w = call("POST", R"({"BIO":"oi"})");
  ASSERT_EQ(w.status(), 200);
  json::value v = view(w);
  // The default replaces the saved Ana Paula and does not fall back to the account's own name,
  // Ana. The key BIO still fills bio, so keys match in any letter case.
  EXPECT_EQ(v.at("name").as_string(), "Visitante");
  EXPECT_EQ(v.at("color").as_string(), "#ffc928");
  EXPECT_EQ(v.at("bio").as_string(), "oi");
  EXPECT_EQ(v.at("adult").as_bool(), false);
  // What GET answers is what the file holds after a restart.
  reload();
  EXPECT_EQ(call("GET", "").body(), w.body());
}

TEST_F(ProfileEndpoint, PicturesAndVersion) {
  const std::string icon = support::png(32, 32);
  const std::string cover = support::jpeg(600, 200);
  http::Response w = call("POST", json::serialize(json::object{
                                      {"icon", base::base64Encode(icon)},
                                      {"cover", base::base64Encode(cover)}}));
  ASSERT_EQ(w.status(), 200) << w.body();
  json::value v = view(w);
  std::string version(v.at("version").as_string());
  // The URLs below are built from this value, so the test stops here if it has the wrong length.
  ASSERT_EQ(version.size(), 32u);
  EXPECT_EQ(v.at("avatar").as_string(), "/art/profile/" + id + "/" + version + "/icon");
  EXPECT_EQ(v.at("banner").as_string(), "/art/profile/" + id + "/" + version + "/cover");
  json::value file = testutil::parse(testutil::readAll(path));
  // The file holds the picture as Base64 under Icon, with a capital, while the request and the URL
  // use icon.
  EXPECT_EQ(file.at("ana@example.com").at("profile").at("artwork").at("Icon").as_string(),
            base::base64Encode(icon));

  // Text-only change: pictures and Version stay; null counts as absent.
  w = call("POST", R"({"name":"Ana","icon":null})");
  EXPECT_EQ(view(w).at("version").as_string(), version);
  EXPECT_EQ(view(w).at("avatar").as_string(), v.at("avatar").as_string());

  // Removing the icon changes Version, so the banner URL changes too.
  w = call("POST", R"({"icon":""})");
  json::value after = view(w);
  EXPECT_EQ(after.at("avatar").as_string(), "");
  EXPECT_NE(after.at("version").as_string(), version);
  EXPECT_EQ(after.at("banner").as_string(),
            "/art/profile/" + id + "/" + std::string(after.at("version").as_string()) + "/cover");
  file = testutil::parse(testutil::readAll(path));
  // A removed picture loses its key instead of staying as an empty string.
  EXPECT_FALSE(file.at("ana@example.com").at("profile").at("artwork").as_object().contains("Icon"));
}

TEST_F(ProfileEndpoint, RefusalsChangeNothing) {
  ASSERT_EQ(call("POST", R"({"name":"Ana","bio":"antes"})").status(), 200);
  // Taken after a good save, so that the refusals below have a real profile to damage.
  const std::string before = testutil::readAll(path);
  const std::string goodIcon = base::base64Encode(support::png(8, 8));
  struct refusal {
    const char* what;
    std::string contentType;
    std::string body;
    int status;
    std::string message;
  };
  // The first case puts a valid bio and icon beside a bad cover, so saving field by field would
  // show up. Picture faults have a message of their own; header, syntax, type and length faults
  // share the other. The content type must match exactly, and even a charset parameter is refused.
  const refusal cases[] = {
      {"good icon, bad cover", "application/json",
       json::serialize(json::object{{"bio", "depois"}, {"icon", goodIcon},
                                    {"cover", base::base64Encode(support::gif())}}),
       400, "Imagem inválida ou grande demais."},
      {"too large icon", "application/json",
       json::serialize(json::object{{"icon", base::base64Encode(support::pngOfSize(support::png(8, 8), 12001))}}),
       400, "Imagem inválida ou grande demais."},
      {"wrong content type", "text/plain", R"({"bio":"depois"})", 400, "Dados inválidos."},
      {"charset", "application/json; charset=utf-8", R"({"bio":"depois"})", 400, "Dados inválidos."},
      {"malformed", "application/json", R"({"bio":)", 400, "Dados inválidos."},
      {"wrong type", "application/json", R"({"adult":"sim"})", 400, "Dados inválidos."},
      {"icon number", "application/json", R"({"icon":5})", 400, "Dados inválidos."},
      {"over 65536 bytes", "application/json",
       "{\"bio\":\"" + std::string(70000, 'x') + "\"}", 400, "Dados inválidos."},
  };
  for (const refusal& c : cases) {
    http::Response w = call("POST", c.body, c.contentType);
    EXPECT_EQ(w.status(), c.status) << c.what;
    EXPECT_EQ(w.body(), "{\"error\":\"" + c.message + "\"}\n") << c.what;
  }
  // Checked once after the loop: a partial change left by one of the cases would still be visible
  // here.
  EXPECT_EQ(view(call("GET", "")).at("bio").as_string(), "antes");
  EXPECT_EQ(testutil::readAll(path), before);

  breakSaves(path);
  // The body is valid this time and only the write fails, which is why the answer is 500 and not
  // 400.
  http::Response w = call("POST", json::serialize(json::object{{"bio", "depois"}, {"icon", goodIcon}}));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"Não foi possível salvar o perfil.\"}\n");
  // The new bio and icon had passed the checks, so memory must go back to the old profile when the
  // write fails; otherwise GET would show data that a restart loses.
  EXPECT_EQ(view(call("GET", "")).at("bio").as_string(), "antes");
  EXPECT_EQ(view(call("GET", "")).at("avatar").as_string(), "");
  EXPECT_EQ(testutil::readAll(path), before);
}

TEST_F(ProfileEndpoint, MemberAvatarsAndMemberProfile) {
  std::string bia = registerAccount("bia@example.com", "Bia", "0002");
  std::string biaID = idOf(bia);
  std::string cid = idOf(registerAccount("caio@example.com", "Caio", "0003"));
  ASSERT_EQ(call("POST", json::serialize(json::object{
                             {"name", "Ana P"}, {"adult", true},
                             {"icon", base::base64Encode(support::png(8, 8))}}))
                .status(),
            200);
  ASSERT_EQ(call("POST", R"({"name":"Bia sem foto"})", "application/json", bia).status(), 200);
  std::string version(view(call("GET", "")).at("version").as_string());

  // Four situations: Ana has an icon, Bia a profile without one, Caio no saved profile, and gone
  // no account. Only Ana gets an entry; the others are left out rather than mapped to an empty
  // string.
  std::map<std::string, int> users{{id, 1}, {biaID, 1}, {cid, 1}, {"gone", 1}};
  std::map<std::string, std::string> avatars = store->memberAvatars(users);
  EXPECT_EQ(avatars, (std::map<std::string, std::string>{
                         {id, "/art/profile/" + id + "/" + version + "/icon"}}));

  // The saved name wins over the one passed in. Ana saved adult as true, yet neither that nor the
  // version is shown to other members.
  EXPECT_EQ(json::serialize(store->memberProfile(id, "Ana na sala")),
            R"({"avatar":"/art/profile/)" + id + "/" + version +
                R"(/icon","banner":"","bio":"","color":"#ffc928","name":"Ana P","pronouns":""})");
  // With no saved profile, or no account at all, the answer is just the name passed in.
  EXPECT_EQ(json::serialize(store->memberProfile(cid, "Caio na sala")), R"({"name":"Caio na sala"})");
  EXPECT_EQ(json::serialize(store->memberProfile("gone", "Fantasma")), R"({"name":"Fantasma"})");

  accounts::contactCard card;
  ASSERT_TRUE(store->socialContact(id, card));
  EXPECT_EQ(card.Name, "Ana P");
  EXPECT_EQ(card.Avatar, avatars[id]);
  // The card is reused, so the empty avatar below also shows that Ana's URL is overwritten and not
  // left behind. Without a saved profile the name comes from the account.
  ASSERT_TRUE(store->socialContact(cid, card));
  EXPECT_EQ(card.Name, "Caio");
  EXPECT_EQ(card.Avatar, "");
  EXPECT_FALSE(store->socialContact("gone", card));
}

TEST_F(ProfileEndpoint, ProfileArtworkServesOnlyTheCurrentVersion) {
  const std::string icon = support::png(8, 8);
  ASSERT_EQ(call("POST", json::serialize(json::object{{"icon", base::base64Encode(icon)}})).status(), 200);
  std::string version(view(call("GET", "")).at("version").as_string());
  // The account id, version and kind go in as arguments, so the target /art is not what picks the
  // picture.
  auto art = [&](const std::string& who, const std::string& v, const std::string& kind) {
    http::Response w;
    store->profileArtwork(get("/art", who), w, id, v, kind);
    return w;
  };
  http::Response w = art(token, version, "icon");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), icon);
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "image/png");
  // The route in front sets "private, no-store" (checked with the social service); on its own
  // the store answers with the picture cache policy.
  EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(art(token, version, "cover").status(), 404);  // no cover
  // The kind must match in letter case, unlike the keys of a POST body.
  EXPECT_EQ(art(token, version, "Icon").status(), 404);
  EXPECT_EQ(art(token, std::string(32, '0'), "icon").status(), 404);
  // A signed-out caller gets the same 404 as for a picture that does not exist, not the 401 of
  // /profile.
  EXPECT_EQ(art("", version, "icon").status(), 404);
}

}  // namespace
