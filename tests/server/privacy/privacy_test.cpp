/*
 * Exercises the privacy side of the account store by calling it directly with built requests: the
 * notice, the profile download, and the filing and listing of privacy requests. The fixture signs
 * in one account and derives the request file's name, and its helpers turn a body and a session
 * into a response. Tests then compare that response with the bytes on disk, moving the clock to
 * cross the 24-hour window and reloading the store to see what a restart finds. Storage is broken,
 * damaged, left out or journaled to separate what the caller is told from what is kept.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/json/serialize.hpp>

#include "base/codec.h"
#include "tests/support/system.h"
#include "server/accounts/store_fixture.h"
#include "server/privacy/privacy.h"
#include "tests/support/journal_gate.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class PrivacyDesk : public testutil::StoreTest {
 protected:
  // The base class supplies store, path and clock, so its SetUp goes before the registration and
  // before the request file's name is derived: a path of x gives x.privacidade.
  void SetUp() override {
    StoreTest::SetUp();
    token = registerAccount("ana@example.com", "Ana", "0001");
    requests = path + ".privacidade";
  }

  // The default who is a marker, because a default argument cannot name a non-static member; it is
  // swapped for token at call time. Other text passes through unchanged, so an empty string acts
  // as a signed-out caller.
  http::Response file(const std::string& body, const std::string& who = "use-token") {
    http::Request r = post(body, who == "use-token" ? token : who);
    r.setTarget("/privacy/requests");
    http::Response w;
    store->privacyRequests(r, w);
    return w;
  }
  // Goes to the same store method as file(); the request built by get() instead of post() is what
  // selects listing over filing.
  http::Response list(const std::string& who = "use-token") {
    http::Response w;
    store->privacyRequests(get("/privacy/requests", who == "use-token" ? token : who), w);
    return w;
  }
  http::Response exportProfile(const std::string& who = "use-token") {
    http::Response w;
    store->privacyExport(get("/privacy/profile", who == "use-token" ? token : who), w);
    return w;
  }
  // at() throws when the key is missing, as it is in an error body, so use this on answers that
  // carry a request.
  static std::string protocol(const http::Response& w) {
    return std::string(testutil::parse(w.body()).at("protocolo").as_string());
  }

  // requests is the path of the request file, not a list. The helpers read token at call time, so
  // a test may replace it to act for another account.
  std::string token, requests;
};

TEST(PrivacyNotice, ReadsTheEnvironmentAtEveryCall) {
  // The environment belongs to the whole process, so a value set outside the test would spoil the
  // empty strings expected below.
  support::unsetEnv("TARVELO_PRIVACY_CONTROLLER");
  support::unsetEnv("TARVELO_PRIVACY_CONTACT");
  http::Response w;
  privacy::privacyNotice(http::Request(), w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"contato\":\"\",\"responsavel\":\"\"}\n");
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json");
  EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "no-store");

  support::setEnv("TARVELO_PRIVACY_CONTROLLER", "  Tarvelo Ltda \n");
  support::setEnv("TARVELO_PRIVACY_CONTACT", " <dpo@tarvelo.example> ");
  http::Response v;
  privacy::privacyNotice(http::Request(), v);
  EXPECT_EQ(v.body(),
            "{\"contato\":\"\\u003cdpo@tarvelo.example\\u003e\",\"responsavel\":\"Tarvelo Ltda\"}\n");
  support::unsetEnv("TARVELO_PRIVACY_CONTROLLER");
  support::unsetEnv("TARVELO_PRIVACY_CONTACT");
}

TEST_F(PrivacyDesk, ExportIsADownloadOfAccountAndProfile) {
  http::Response w = exportProfile();
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.sentHeaders().get("Content-Disposition"),
            "attachment; filename=\"tarvelo-meu-perfil.json\"");
  EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "no-store");
  json::value v = testutil::parse(w.body());
  EXPECT_EQ(v.at("nome").as_string(), "Ana");
  EXPECT_EQ(v.at("tag").as_string(), "0001");
  EXPECT_EQ(v.at("email").as_string(), "ana@example.com");
  // An account that has not saved a profile exports an empty object, not a set of defaults.
  EXPECT_EQ(json::serialize(v.at("perfil")), "{}");
  std::string when(v.at("exportadoEm").as_string());
  EXPECT_EQ(when, "2026-01-01T12:00:00Z");

  http::Request save = post(R"({"name":"Ana P","bio":"oi"})", token);
  save.setTarget("/profile");
  http::Response ignored;
  store->handleProfile(save, ignored);
  ASSERT_EQ(ignored.status(), 200);
  // 1500 ms after 12:00:00 is written as 12:00:01.5Z: the fraction has no trailing zeros, and a
  // whole second, as in the first export, has no fraction.
  clock.advance(1500ms);
  v = testutil::parse(exportProfile().body());
  // Comparing the text pins the key order too, and shows that the version key of the /profile
  // answer is not exported.
  EXPECT_EQ(json::serialize(v.at("perfil")),
            R"({"adult":false,"avatar":"","banner":"","bio":"oi","color":"#ffc928","name":"Ana P","pronouns":""})");
  EXPECT_EQ(v.at("exportadoEm").as_string(), "2026-01-01T12:00:01.5Z");

  EXPECT_EQ(exportProfile("").status(), 401);
  EXPECT_EQ(exportProfile("").body(), "{\"error\":\"Entre na sua conta.\"}\n");
}

TEST_F(PrivacyDesk, RepeatedKindWithin24HoursAnswersTheSameRequest) {
  http::Response first = file(R"({"kind":"exclusao","details":"  apaguem tudo  "})");
  ASSERT_EQ(first.status(), 201) << first.body();
  json::value v = testutil::parse(first.body());
  EXPECT_EQ(v.at("tipo").as_string(), "exclusao");
  EXPECT_EQ(v.at("detalhes").as_string(), "apaguem tudo");
  EXPECT_EQ(v.at("recebidoEm").as_string(), "2026-01-01T12:00:00Z");
  // The account id is written to the file but must stay out of what the caller receives.
  EXPECT_FALSE(v.as_object().contains("conta"));
  EXPECT_EQ(protocol(first).size(), 32u);

  clock.advance(1h);
  // Another kind is not held back by the first request. The key is accepted as Kind, although the
  // value itself must match in case, as Refusals shows.
  ASSERT_EQ(file(R"({"Kind":"acesso"})").status(), 201);
  clock.advance(22h);
  // At 23 hours the repeat answers 200 instead of 201 with the first body byte for byte, so its
  // new details are dropped.
  http::Response again = file(R"({"kind":"exclusao","details":"outra coisa"})");
  EXPECT_EQ(again.status(), 200);
  EXPECT_EQ(again.body(), first.body());
  clock.advance(1h);  // 24 hours after the first
  // The window excludes its end: exactly 24 hours after the first request, a new one is created.
  http::Response later = file(R"({"kind":"exclusao"})");
  EXPECT_EQ(later.status(), 201);
  EXPECT_NE(protocol(later), protocol(first));

  // The file holds every request, oldest first, with the account.
  json::value stored = testutil::parse(testutil::readAll(requests));
  // Four filings succeeded but three are stored, since the repeat at 23 hours added nothing.
  ASSERT_EQ(stored.as_array().size(), 3u);
  EXPECT_EQ(stored.as_array()[0].at("conta").as_string(), idOf(token));
  EXPECT_EQ(stored.as_array()[1].at("tipo").as_string(), "acesso");
  EXPECT_FALSE(stored.as_array()[1].as_object().contains("detalhes"));
}

TEST_F(PrivacyDesk, ListShowsOnlyTheCallersRequestsWithoutAccount) {
  std::string bia = registerAccount("bia@example.com", "Bia", "0002");
  // The raw string stops right after the quote that opens details. 600 letters are sent and the
  // list below shows 500, so long text is cut rather than refused.
  ASSERT_EQ(file(R"({"kind":"correcao","details":")" + std::string(600, 'd') + "\"}").status(), 201);
  // Details made of blanks trim to nothing; the request is still accepted and its detalhes key is
  // left out.
  ASSERT_EQ(file(R"({"kind":"outro","details":"   "})", bia).status(), 201);
  ASSERT_EQ(file(R"({"kind":"informacoes"})").status(), 201);
  http::Response w = list();
  ASSERT_EQ(w.status(), 200);
  json::array mine = testutil::parse(w.body()).as_array();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].at("tipo").as_string(), "correcao");
  EXPECT_EQ(mine[0].at("detalhes").as_string(), std::string(500, 'd'));
  EXPECT_EQ(mine[1].at("tipo").as_string(), "informacoes");
  for (const auto& r : mine) EXPECT_FALSE(r.as_object().contains("conta"));
  json::array biaList = testutil::parse(list(bia).body()).as_array();
  ASSERT_EQ(biaList.size(), 1u);
  EXPECT_FALSE(biaList[0].as_object().contains("detalhes"));
  std::string carl = registerAccount("carl@example.com", "Carl", "0003");
  EXPECT_EQ(list(carl).body(), "[]\n");
}

TEST_F(PrivacyDesk, Refusals) {
  struct refusal {
    const char* what;
    std::string body;
  };
  // These bodies go out with a valid session, so the refusal comes from the body. The last one is
  // well-formed and names a known kind; its 5000 letters alone put it over the limit.
  const refusal kinds[] = {
      {"capital letter", R"({"kind":"Exclusao"})"},
      {"accents", R"({"kind":"exclusão"})"},
      {"no kind", R"({"details":"x"})"},
      {"wrong type", R"({"kind":["acesso"]})"},
      {"malformed", R"({"kind":)"},
      {"over 4096 bytes", "{\"details\":\"" + std::string(5000, 'x') + "\",\"kind\":\"acesso\"}"},
  };
  for (const refusal& c : kinds) {
    http::Response w = file(c.body);
    EXPECT_EQ(w.status(), 400) << c.what;
    EXPECT_EQ(w.body(), "{\"error\":\"Escolha um tipo de solicitação válido.\"}\n") << c.what;
  }
  // Refused requests leave no trace, not even an empty file.
  EXPECT_FALSE(std::filesystem::exists(requests));
  EXPECT_EQ(list("").status(), 401);
  EXPECT_EQ(file(R"({"kind":"acesso"})", "").status(), 401);
}

TEST_F(PrivacyDesk, StorageFailuresAnswer503) {
  ASSERT_EQ(file(R"({"kind":"acesso"})").status(), 201);
  const std::string before = testutil::readAll(requests);

  breakSaves(requests);
  http::Response w = file(R"({"kind":"outro"})");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "{\"error\":\"Não foi possível registrar a solicitação.\"}\n");
  EXPECT_EQ(testutil::readAll(requests), before);
  mendSaves(requests);
  // The request that could not be saved must not linger in memory either, or the list would show
  // two.
  EXPECT_EQ(testutil::parse(list().body()).as_array().size(), 1u);

  // An object instead of an array, a wrong type, an unreadable date and cut-off JSON. Filing is
  // refused along with listing, and with the access message rather than the registration one.
  for (const std::string& content : {std::string("{\"a\":1}"), std::string("[{\"tipo\":1}]"),
                                     std::string("[{\"recebidoEm\":\"ontem\"}]"), std::string("[")}) {
    testutil::writeAll(requests, content);
    reload();  // the file is read at start-up
    for (const http::Response& r : {list(), file(R"({"kind":"outro"})")}) {
      EXPECT_EQ(r.status(), 503) << content;
      EXPECT_EQ(r.body(), "{\"error\":\"Não foi possível acessar as solicitações.\"}\n") << content;
    }
  }
  // The file goes first because a directory cannot take a name in use. Something unreadable at the
  // path must not pass for the missing file of a fresh store.
  std::filesystem::remove(requests);
  std::filesystem::create_directories(requests);
  reload();
  EXPECT_EQ(list().status(), 503);
}

TEST_F(PrivacyDesk, WithoutStorageRequestsAre503ButExportWorks) {
  reload(false, "");
  token = registerAccount("mem@example.com", "Mem", "0001");
  // Even a body that is not JSON gets 503 instead of 400, so storage is checked before the body.
  for (const http::Response& w : {list(), file(R"({"kind":"acesso"})"), file("not json")}) {
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), "{\"error\":\"Solicitações precisam de um servidor com armazenamento.\"}\n");
  }
  EXPECT_EQ(exportProfile().status(), 200);
}

TEST_F(PrivacyDesk, JournaledRequestsSurviveARestartAndAFailedRecordChangesNothing) {
  // Atomic because the filing thread and the test thread share them. fail makes a filing end in an
  // error; holding is set here and waited on until it drops; release lets the held filing finish.
  std::atomic<bool> fail{false}, holding{false}, release{false};
  const store::journaledFile::options o = support::gatedJournal(fail, holding, release);
  ASSERT_TRUE(store->openJournals(o).ok());
  ASSERT_EQ(file(R"({"kind":"acesso","details":"um"})").status(), 201);
  EXPECT_FALSE(std::filesystem::exists(requests));  // in the journal, not folded yet

  fail = true;
  http::Response w = file(R"({"kind":"outro"})");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "{\"error\":\"Não foi possível registrar a solicitação.\"}\n");
  fail = false;
  EXPECT_EQ(testutil::parse(list().body()).as_array().size(), 1u);

  // While a request is being made durable, the list answers at once without it.
  release = false;
  // Raised before the thread starts, so that the filing finds it set; the loop below then waits
  // for it to drop before the list is read.
  holding = true;
  // launch::async is needed: a deferred call would not run until get(), and the waiting loop would
  // not end.
  auto filed = std::async(std::launch::async, [&] { return file(R"({"kind":"correcao"})"); });
  while (holding) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(testutil::parse(list().body()).as_array().size(), 1u);
  // Must come before get(), which waits for a filing that is itself waiting for this flag.
  release = true;
  ASSERT_EQ(filed.get().status(), 201);

  // A restart without a clean stop finds both, in order; the failed one is nowhere.
  std::vector<privacy::privacyRequest> loaded;
  // Loads into a separate vector while the store's journal is still open, since closeJournals()
  // would fold the records and hide the case.
  ASSERT_TRUE(privacy::loadRequests(requests, loaded).ok());
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].Details, "um");
  EXPECT_EQ(loaded[1].Kind, "correcao");

  // A clean stop folds them into the file as the whole-file save writes it, and the next
  // request after a restart takes the next place.
  ASSERT_TRUE(store->closeJournals().ok());
  EXPECT_FALSE(std::filesystem::exists(requests + ".diario"));
  reload();
  const std::string folded = testutil::readAll(requests);
  ASSERT_TRUE(store->openJournals(o).ok());
  ASSERT_EQ(file(R"({"kind":"informacoes"})").status(), 201);
  ASSERT_TRUE(store->closeJournals().ok());
  json::array all = testutil::parse(testutil::readAll(requests)).as_array();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].at("tipo").as_string(), "informacoes");
  // Without its newest entry the array must give back the earlier text exactly, so folding again
  // neither reorders nor rewrites older records.
  all.pop_back();
  EXPECT_EQ(json::serialize(all), folded);
}

}  // namespace
