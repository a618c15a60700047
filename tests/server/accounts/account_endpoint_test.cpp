/*
 * Drives the account store's HTTP endpoint and checks the status, the body, the session cookie and
 * the two files behind it: the accounts file at path and the sessions file beside it with the
 * suffix ".sessoes". Each test starts with ANA registered and signed in; requests then go through
 * account() or, where the method, content type or peer address matters, straight to store->handle.
 * Results are read back three ways: from the response, by turning a token into an account id with
 * idOf, and from the files. Calling reload() between steps shows what a restart keeps, while
 * breakSaves and mendSaves make writes fail and work again. Time moves only through the fixture's
 * clock, so the attempt limits are tested without waiting.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/random.h"
#include "server/accounts/store_fixture.h"

namespace {

namespace json = boost::json;
using testutil::sessionToken;

// Values are strings only, so rows that need a wrong type or broken JSON write their text by hand.
// Serialising escapes what JSON cannot hold raw, which lets a password with a NUL byte reach the
// endpoint.
std::string body(std::initializer_list<std::pair<const char*, std::string>> fields) {
  json::object o;
  for (const auto& [k, v] : fields) o[k] = v;
  return json::serialize(o);
}

// n counts copies of s, not bytes: repeat("가", 24) is 24 characters but 72 bytes in UTF-8.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Starts each test with one account, ANA with tag 0001. The upper-case name is what the
// case-folding tests clash with, and the counts of accounts and sessions below include this one.
class AccountEndpoint : public testutil::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    anaToken = registerAccount("ana@example.com", "ANA", "0001", "senha-da-ana");
  }
  // The raw token as the browser would hold it; the sessions file has only its digest.
  std::string anaToken;
};

// Follows one registration from untidy input to the stored record: the e-mail is trimmed and
// lower-cased, the name only trimmed.
TEST_F(AccountEndpoint, RegisterSignsInAndStoresTheNormalisedAccount) {
  http::Response w = account(body({{"action", "register"},
                                   {"email", "  Bia@Example.COM "},
                                   {"password", "senha-da-bia"},
                                   {"name", "  Bia  "},
                                   {"tag", "0420"}}));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json");
  EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "no-store");
  json::value v = testutil::parse(w.body());
  std::string id(v.at("id").as_string());
  // The id is new on each run, so it is read from the reply first and then put into an exact
  // comparison that also fixes the key order and the final newline.
  EXPECT_EQ(w.body(), "{\"id\":\"" + id + "\",\"name\":\"Bia\",\"tag\":\"0420\"}\n");
  std::string token = sessionToken(w);
  ASSERT_EQ(token.size(), 64u);
  // Max-Age is in seconds: 30 days of 86400 give 2592000. Secure is absent because the fixture's
  // store was not loaded as a secure one.
  EXPECT_EQ(w.sentHeaders().values("Set-Cookie").at(0),
            "tarvelo_session=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
  EXPECT_EQ(idOf(token), id);

  // The file is keyed by the normalised e-mail and holds only the token's digest.
  json::value file = testutil::parse(testutil::readAll(path));
  const json::object& bia = file.at("bia@example.com").as_object();
  EXPECT_EQ(bia.at("Email").as_string(), "bia@example.com");
  EXPECT_EQ(bia.at("Name").as_string(), "Bia");
  EXPECT_EQ(bia.at("tag").as_string(), "0420");
  // An account without a profile leaves the key out instead of storing an empty one.
  EXPECT_FALSE(bia.contains("profile"));
  std::string sessions = testutil::readAll(path + ".sessoes");
  EXPECT_EQ(sessions.find(token), std::string::npos);
  EXPECT_NE(sessions.find(base::sessionDigest(token)), std::string::npos);

  // Any letter case of the e-mail finds the account after a restart.
  reload();
  http::Response login = account(body(
      {{"action", "login"}, {"email", "BIA@example.com"}, {"password", "senha-da-bia"}}));
  ASSERT_EQ(login.status(), 200) << login.body();
  EXPECT_EQ(testutil::parse(login.body()).at("id").as_string(), id);
  EXPECT_EQ(idOf(token), id);  // the registration session survived the restart
}

// ANA was registered before the reload and can still sign in after it, since the secure flag
// changes the cookie and not the stored data.
TEST_F(AccountEndpoint, SecureCookieOnlyWithASecureStore) {
  reload(true);
  http::Response w = account(body({{"action", "login"},
                                   {"email", "ana@example.com"},
                                   {"password", "senha-da-ana"}}));
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeaders().values("Set-Cookie").at(0),
            "tarvelo_session=" + sessionToken(w) +
                "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
  // An empty value with Max-Age=0 makes the browser drop the cookie. Path has to match the one it
  // was set with, or the browser would take it for a different cookie.
  http::Response out = account(body({{"action", "logout"}}), sessionToken(w));
  EXPECT_EQ(out.sentHeaders().values("Set-Cookie").at(0),
            "tarvelo_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

// One refused request and the answer it must get. The message is the bare text placed between the
// quotes of the error object, so it must not contain characters that JSON escapes.
struct failureCase {
  const char* what;
  std::string method;
  std::string contentType;
  std::string body;
  int status;
  std::string message;
};

// The registration rows each break one rule and keep the other fields valid, so the message shows
// which check refused them. The requests carry no session token, which is what the two signed-out
// rows depend on.
TEST_F(AccountEndpoint, FailureRows) {
  const std::string mail = "Informe um e-mail válido e uma senha de até 72 bytes.";
  const std::string nameRule = "Use um nome sem # e uma senha de pelo menos 10 caracteres.";
  const std::string tagRule = "Escolha uma tag de quatro dígitos.";
  auto reg = [](std::string email, std::string password, std::string name, std::string tag) {
    return body({{"action", "register"}, {"email", email}, {"password", password},
                 {"name", name}, {"tag", tag}});
  };
  // Several rows sit just past a limit. 243 letters plus the 12 bytes of "@example.com" make a
  // 255-byte address, 24 three-byte letters plus one make a 73-byte password, and nine such
  // letters are 27 bytes but still one character short. In the row cut by the cap the JSON ends
  // inside the long name, so it fails to parse before any action is seen. The password with a NUL
  // is 13 bytes and passes both length rules, so the failure comes from hashing and answers 500.
  const failureCase cases[] = {
      {"GET", "GET", "application/json", "{\"action\":\"me\"}", 405, "Use POST com JSON."},
      {"text/plain", "POST", "text/plain", "{\"action\":\"me\"}", 405, "Use POST com JSON."},
      {"charset", "POST", "application/json; charset=utf-8", "{\"action\":\"me\"}", 405,
       "Use POST com JSON."},
      {"not JSON", "POST", "application/json", "action=me", 400, "Dados inválidos."},
      {"array", "POST", "application/json", "[\"me\"]", 400, "Dados inválidos."},
      {"wrong type", "POST", "application/json", "{\"action\":1}", 400, "Dados inválidos."},
      {"cut by the cap", "POST", "application/json",
       "{\"name\":\"" + std::string(4100, 'x') + "\",\"action\":\"me\"}", 400, "Dados inválidos."},
      {"no action", "POST", "application/json", "{}", 400, "Ação desconhecida."},
      {"unknown action", "POST", "application/json", "{\"action\":\"Login\"}", 400,
       "Ação desconhecida."},
      {"display name", "POST", "application/json",
       reg("Ana <ana2@example.com>", "senha-boa-123", "Ana", "0002"), 400, mail},
      {"angle brackets", "POST", "application/json",
       reg("<ana2@example.com>", "senha-boa-123", "Ana", "0002"), 400, mail},
      {"e-mail 255 bytes", "POST", "application/json",
       reg(std::string(243, 'a') + "@example.com", "senha-boa-123", "Ana", "0002"), 400, mail},
      {"empty password", "POST", "application/json", reg("x@example.com", "", "X", "0002"), 400,
       mail},
      {"73-byte password", "POST", "application/json",
       reg("x@example.com", repeat("가", 24) + "a", "X", "0002"), 400, mail},
      {"blank name", "POST", "application/json", reg("x@example.com", "senha-boa-123", "   ", "0002"),
       400, nameRule},
      {"# in name", "POST", "application/json", reg("x@example.com", "senha-boa-123", "X#1", "0002"),
       400, nameRule},
      {"9 characters", "POST", "application/json",
       reg("x@example.com", repeat("가", 9), "X", "0002"), 400, nameRule},
      {"tag 12a4", "POST", "application/json", reg("x@example.com", "senha-boa-123", "X", "12a4"),
       400, tagRule},
      {"tag 123", "POST", "application/json", reg("x@example.com", "senha-boa-123", "X", "123"), 400,
       tagRule},
      {"no tag", "POST", "application/json", reg("x@example.com", "senha-boa-123", "X", ""), 400,
       tagRule},
      {"registered e-mail", "POST", "application/json",
       reg(" ANA@example.com", "senha-boa-123", "Outra", "0009"), 409,
       "Esse e-mail já tem conta. Use Entrar."},
      {"name and tag in use", "POST", "application/json",
       reg("x@example.com", "senha-boa-123", "Ana", "0001"), 409, "Esse nome e tag já estão em uso."},
      {"password bcrypt cannot hash", "POST", "application/json",
       reg("x@example.com", std::string("senha-boa-1\0x", 13), "X", "0002"), 500,
       "Não foi possível criar a conta."},
      {"wrong password", "POST", "application/json",
       body({{"action", "login"}, {"email", "ana@example.com"}, {"password", "senha-errada"}}), 401,
       "E-mail ou senha incorretos."},
      {"unknown e-mail", "POST", "application/json",
       body({{"action", "login"}, {"email", "zoe@example.com"}, {"password", "senha-da-ana"}}), 401,
       "E-mail ou senha incorretos."},
      {"setTag signed out", "POST", "application/json", body({{"action", "setTag"}, {"tag", "1234"}}),
       401, "Entre na sua conta."},
      {"logoutOthers signed out", "POST", "application/json", body({{"action", "logoutOthers"}}), 401,
       "Entre na sua conta."},
  };
  for (const failureCase& c : cases) {
    // The request is built by hand because the method and content type differ from row to row.
    http::Request r = post(c.body);
    r.method = c.method;
    r.headers.set("Content-Type", c.contentType);
    http::Response w;
    store->handle(r, w);
    EXPECT_EQ(w.status(), c.status) << c.what;
    EXPECT_EQ(w.body(), "{\"error\":\"" + c.message + "\"}\n") << c.what;
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json") << c.what;
    EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "no-store") << c.what;
    // A refusal must not touch the cookie, or a failed request would sign the browser out or in.
    EXPECT_TRUE(w.sentHeaders().values("Set-Cookie").empty()) << c.what;
  }
  // None of them created an account or a session.
  json::value file = testutil::parse(testutil::readAll(path));
  // The single entries are ANA and her registration session from SetUp. This also covers the 500
  // row, where the request got as far as hashing.
  EXPECT_EQ(file.as_object().size(), 1u);
  EXPECT_EQ(testutil::parse(testutil::readAll(path + ".sessoes")).as_object().size(), 1u);
}

// Only the key ignores letter case. The value does not: "Login" is an unknown action in
// FailureRows.
TEST_F(AccountEndpoint, ActionKeyInAnyLetterCase) {
  for (const char* key : {"action", "Action", "ACTION"}) {
    http::Response w = account(std::string("{\"") + key + "\":\"me\"}", anaToken);
    EXPECT_EQ(w.status(), 200) << key;
    EXPECT_EQ(testutil::parse(w.body()).at("name").as_string(), "ANA") << key;
  }
}

// The upper limit counts bytes and the lower one characters, so one three-byte letter can test
// both. K and M also share the tag 1111, which is allowed because uniqueness covers the name and
// tag together.
TEST_F(AccountEndpoint, PasswordLimitsCountBytesAndCharacters) {
  // 24 three-byte letters: 72 bytes, accepted.
  http::Response w = account(body({{"action", "register"}, {"email", "k@example.com"},
                                   {"password", repeat("가", 24)}, {"name", "K"}, {"tag", "1111"}}));
  EXPECT_EQ(w.status(), 200) << w.body();
  // Ten three-byte letters (30 bytes) meet the ten-character minimum.
  w = account(body({{"action", "register"}, {"email", "m@example.com"},
                    {"password", repeat("가", 10)}, {"name", "M"}, {"tag", "1111"}}));
  EXPECT_EQ(w.status(), 200) << w.body();
  // Signing in with the same letters shows that the password was hashed as sent.
  w = account(body({{"action", "login"}, {"email", "m@example.com"}, {"password", repeat("가", 10)}}));
  EXPECT_EQ(w.status(), 200) << w.body();
}

// A name that is too long is shortened, not refused. The cut counts characters: 40 letters become
// 32, which are 64 bytes, and no letter is split.
TEST_F(AccountEndpoint, NamesAreTrimmedCutAndUniqueUnderCaseFolding) {
  std::string long40 = repeat("ä", 40);
  http::Response w = account(body({{"action", "register"}, {"email", "l@example.com"},
                                   {"password", "senha-boa-123"}, {"name", long40}, {"tag", "0001"}}));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(testutil::parse(w.body()).at("name").as_string(), repeat("ä", 32));
  // "Ana" with 0001 clashes with "ANA" 0001; with 0002 it is free.
  w = account(body({{"action", "register"}, {"email", "a2@example.com"},
                    {"password", "senha-boa-123"}, {"name", "Ana"}, {"tag", "0001"}}));
  EXPECT_EQ(w.status(), 409);
  w = account(body({{"action", "register"}, {"email", "a2@example.com"},
                    {"password", "senha-boa-123"}, {"name", "Ana"}, {"tag", "0002"}}));
  // The same e-mail works now, so the refused attempt before it left nothing reserved.
  EXPECT_EQ(w.status(), 200) << w.body();
}

// Being signed out is a normal answer for these two actions, unlike setTag and logoutOthers, which
// give 401. Logout still sends the clearing cookie, so a browser holding a stale token gets rid of
// it.
TEST_F(AccountEndpoint, MeAndLogoutWithoutASession) {
  http::Response me = account(body({{"action", "me"}}));
  EXPECT_EQ(me.status(), 200);
  EXPECT_EQ(me.body(), "{}\n");
  http::Response out = account(body({{"action", "logout"}}));
  EXPECT_EQ(out.status(), 200);
  EXPECT_EQ(out.body(), "{}\n");
  EXPECT_EQ(out.sentHeaders().values("Set-Cookie").at(0),
            "tarvelo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

// The login carries ANA's current token, as a browser that is already signed in would. The old
// session is replaced, so repeated logins from one browser do not pile up rows.
TEST_F(AccountEndpoint, LoginFromTheSameBrowserReplacesItsSession) {
  http::Response w = account(
      body({{"action", "login"}, {"email", "ana@example.com"}, {"password", "senha-da-ana"}}),
      anaToken);
  ASSERT_EQ(w.status(), 200);
  std::string fresh = sessionToken(w);
  EXPECT_NE(fresh, anaToken);
  // idOf gives "" for a token that has no session.
  EXPECT_EQ(idOf(anaToken), "");
  EXPECT_NE(idOf(fresh), "");
  json::value sessions = testutil::parse(testutil::readAll(path + ".sessoes"));
  // One row from registration, one added by the login and one removed leave one. Looking it up by
  // digest shows that the row is the new one.
  EXPECT_EQ(sessions.as_object().size(), 1u);
  EXPECT_TRUE(sessions.as_object().contains(base::sessionDigest(fresh)));
}

TEST_F(AccountEndpoint, LogoutEndsOnlyThisSession) {
  // No token is sent here, so this login adds a second session and leaves the first alone.
  http::Response second = account(
      body({{"action", "login"}, {"email", "ana@example.com"}, {"password", "senha-da-ana"}}));
  std::string other = sessionToken(second);
  http::Response w = account(body({{"action", "logout"}}), anaToken);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(idOf(anaToken), "");
  EXPECT_NE(idOf(other), "");
  // The checks are repeated after a restart because a logout that only changed memory would bring
  // the session back.
  reload();
  EXPECT_EQ(idOf(anaToken), "");
  EXPECT_NE(idOf(other), "");
}

// The two extra logins are sent without a token, so ANA has three sessions when logoutOthers runs
// and must keep exactly the one that made the call.
TEST_F(AccountEndpoint, LogoutOthersKeepsTheCallersSession) {
  std::string bia = registerAccount("bia@example.com", "Bia", "0001");
  std::string other1 = sessionToken(account(
      body({{"action", "login"}, {"email", "ana@example.com"}, {"password", "senha-da-ana"}})));
  std::string other2 = sessionToken(account(
      body({{"action", "login"}, {"email", "ana@example.com"}, {"password", "senha-da-ana"}})));
  http::Response w = account(body({{"action", "logoutOthers"}}), anaToken);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{}\n");
  EXPECT_NE(idOf(anaToken), "");
  EXPECT_EQ(idOf(other1), "");
  EXPECT_EQ(idOf(other2), "");
  EXPECT_NE(idOf(bia), "");  // other accounts keep theirs

  // With no other session nothing is written, so a broken sessions file does not matter.
  breakSaves(path + ".sessoes");
  w = account(body({{"action", "logoutOthers"}}), anaToken);
  // The same broken file gives 500 in FailedWritesLeaveMemoryAndFilesAsBefore, where another
  // session does exist and has to be removed.
  EXPECT_EQ(w.status(), 200);
}

// The clash check compares the folded name together with the tag and skips the caller's own
// account.
TEST_F(AccountEndpoint, SetTag) {
  std::string bia = registerAccount("bia@example.com", "Bia", "0007");
  http::Response w = account(body({{"action", "setTag"}, {"tag", "0001"}}), anaToken);
  EXPECT_EQ(w.status(), 200);  // its own tag: no conflict
  w = account(body({{"action", "setTag"}, {"tag", "0009"}}), anaToken);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(testutil::parse(w.body()).at("tag").as_string(), "0009");
  EXPECT_EQ(testutil::parse(testutil::readAll(path)).at("ana@example.com").at("tag").as_string(),
            "0009");
  // Bia may share the tag with ANA; another "ana" may not.
  w = account(body({{"action", "setTag"}, {"tag", "0009"}}), bia);
  EXPECT_EQ(w.status(), 200);
  // These are four Arabic-Indic digits. Only ASCII digits count, so a check for digits in the
  // wider Unicode sense would let this tag through.
  w = account(body({{"action", "setTag"}, {"tag", "٠١٢٣"}}), bia);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"Escolha uma tag de quatro dígitos.\"}\n");
  // The name "ana" folds to the same as "ANA", so registration needs a different tag, 0100. Moving
  // to 0009, which ANA now holds, is then a conflict.
  std::string ana2 = registerAccount("ana2@example.com", "ana", "0100");
  w = account(body({{"action", "setTag"}, {"tag", "0009"}}), ana2);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "{\"error\":\"Esse nome e tag já estão em uso.\"}\n");
}

// Breaks one file at a time and checks that a request that could not be saved leaves no trace in
// memory, on disk or in the cookie. The order of the steps matters: each block builds on the state
// the previous one must have left.
TEST_F(AccountEndpoint, FailedWritesLeaveMemoryAndFilesAsBefore) {
  const std::string accountsBefore = testutil::readAll(path);

  // Only the accounts file is broken here; sessions can still be written, so the errors below come
  // from saving the account or the tag.
  breakSaves(path);
  http::Response w = account(body({{"action", "register"}, {"email", "bia@example.com"},
                                   {"password", "senha-da-bia"}, {"name", "Bia"}, {"tag", "0002"}}));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"Não foi possível salvar a conta.\"}\n");
  w = account(body({{"action", "setTag"}, {"tag", "0005"}}), anaToken);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"Não foi possível salvar a tag.\"}\n");
  // Reads the tag through the running store, so it would show a change made in memory and not
  // undone after the failed save.
  EXPECT_EQ(testutil::parse(account(body({{"action", "me"}}), anaToken).body()).at("tag").as_string(),
            "0001");
  // The refused registration left no account behind.
  w = account(body({{"action", "login"}, {"email", "bia@example.com"}, {"password", "senha-da-bia"}}));
  // A 401, the answer for an unknown e-mail, shows that the account is gone from memory too. An
  // account left there would have accepted this password.
  EXPECT_EQ(w.status(), 401);
  mendSaves(path);

  // From here the accounts file works and the sessions file does not.
  breakSaves(path + ".sessoes");
  w = account(body({{"action", "login"}, {"email", "ana@example.com"}, {"password", "senha-da-ana"}}),
              anaToken);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"Não foi possível manter sua sessão. Tente novamente.\"}\n");
  // Without a new cookie the browser keeps sending the old token, so the old session must not have
  // been dropped before the save failed.
  EXPECT_TRUE(w.sentHeaders().values("Set-Cookie").empty());
  EXPECT_NE(idOf(anaToken), "");  // the browser's old session stays valid
  w = account(body({{"action", "logout"}}), anaToken);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"Não foi possível encerrar sua sessão. Tente novamente.\"}\n");
  // Clearing the cookie here would make the browser look signed out while the session was still
  // valid on the server.
  EXPECT_TRUE(w.sentHeaders().values("Set-Cookie").empty());
  EXPECT_NE(idOf(anaToken), "");
  std::string other;
  {
    // The second session has to be saved for real, so writing is mended just for this login and
    // broken again straight after.
    mendSaves(path + ".sessoes");
    other = sessionToken(account(body(
        {{"action", "login"}, {"email", "ana@example.com"}, {"password", "senha-da-ana"}})));
    breakSaves(path + ".sessoes");
  }
  // Taken after the second login, because that login changed the file.
  const std::string sessionsWithOther = testutil::readAll(path + ".sessoes");
  w = account(body({{"action", "logoutOthers"}}), anaToken);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"Não foi possível encerrar as outras sessões.\"}\n");
  EXPECT_NE(idOf(other), "");
  EXPECT_EQ(testutil::readAll(path + ".sessoes"), sessionsWithOther);
  // Compared with the text from the start: neither the failed account saves nor the session
  // failures changed a byte of it.
  EXPECT_EQ(testutil::readAll(path), accountsBefore);

  // A restart sees the same state the memory had.
  mendSaves(path + ".sessoes");
  reload();
  EXPECT_NE(idOf(anaToken), "");
  EXPECT_NE(idOf(other), "");

  // A registration whose session cannot be written: no cookie, but the account was saved
  // before and signs in once the sessions file can be written again.
  breakSaves(path + ".sessoes");
  const std::string sessionsBefore = testutil::readAll(path + ".sessoes");
  w = account(body({{"action", "register"}, {"email", "bia@example.com"}, {"password", "senha-da-bia"},
                    {"name", "Bia"}, {"tag", "0002"}}));
  // The account is saved before its session, so this 500 does not mean that nothing happened. The
  // e-mail is taken from now on, and the way in is to log in, not to register again.
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"Não foi possível manter sua sessão. Tente novamente.\"}\n");
  EXPECT_TRUE(w.sentHeaders().values("Set-Cookie").empty());
  EXPECT_EQ(testutil::readAll(path + ".sessoes"), sessionsBefore);
  EXPECT_TRUE(testutil::parse(testutil::readAll(path)).as_object().contains("bia@example.com"));
  mendSaves(path + ".sessoes");
  w = account(body({{"action", "login"}, {"email", "bia@example.com"}, {"password", "senha-da-bia"}}));
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_NE(idOf(sessionToken(w)), "");
}

// An e-mail gets ten attempts in a window, counting both registration and login. SetUp used one
// and the loop nine, so the eleventh is refused even though its password is right.
TEST_F(AccountEndpoint, AttemptLimitAnswers429) {
  for (int i = 0; i < 9; ++i) {  // registration spent the first attempt for this e-mail
    http::Response w = account(
        body({{"action", "login"}, {"email", "ana@example.com"}, {"password", "errada-123"}}));
    ASSERT_EQ(w.status(), 401) << i;
  }
  // The e-mail is written in another letter case to show that the count belongs to the normalised
  // address.
  http::Response w = account(
      body({{"action", "login"}, {"email", "ANA@example.com"}, {"password", "senha-da-ana"}}));
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.body(), "{\"error\":\"Muitas tentativas. Tente novamente em um minuto.\"}\n");
  // One second more than the minute the message speaks of, so the old attempts no longer count.
  clock.advance(std::chrono::seconds(61));
  w = account(body({{"action", "login"}, {"email", "ana@example.com"}, {"password", "senha-da-ana"}}));
  EXPECT_EQ(w.status(), 200);
}

// Takes the slots by hand to imitate other requests that are busy hashing. A login that finds none
// free must answer at once, not wait, and its message says "em instantes", unlike the one for the
// attempt limit.
TEST_F(AccountEndpoint, BusyHashSlotsRefuseAtOnce) {
  for (int i = 0; i < accounts::kHashSlots; ++i) ASSERT_TRUE(store->tryTakeHashSlot());
  EXPECT_FALSE(store->tryTakeHashSlot());
  http::Response w = account(
      body({{"action", "login"}, {"email", "ana@example.com"}, {"password", "senha-da-ana"}}));
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.body(), "{\"error\":\"Muitas tentativas. Tente novamente em instantes.\"}\n");
  // One free slot is enough for the next login to go through.
  store->giveHashSlot();
  w = account(body({{"action", "login"}, {"email", "ana@example.com"}, {"password", "senha-da-ana"}}));
  EXPECT_EQ(w.status(), 200);
  // The request gave its slot back: exactly one is free again.
  EXPECT_TRUE(store->tryTakeHashSlot());
  EXPECT_FALSE(store->tryTakeHashSlot());
  // The check above took the free slot again and the failed try took none, so kHashSlots are held
  // here and the same number goes back.
  for (int i = 0; i < accounts::kHashSlots; ++i) store->giveHashSlot();
}

// Attempts refused before any hashing (no slot free, a registration check) are given
// back: a flood of them cannot use up the window that real logins need.
TEST_F(AccountEndpoint, AttemptsThatNeverHashedAreNotCounted) {
  for (int i = 0; i < accounts::kHashSlots; ++i) ASSERT_TRUE(store->tryTakeHashSlot());
  // Each round uses a new e-mail, so the limit per e-mail cannot be the cause of a refusal. The
  // body is compared as well because both limits answer 429: if these attempts were counted, the
  // text would change to the one-minute message.
  for (int i = 0; i < 125; ++i) {
    http::Response w = account(body({{"action", "login"},
                                     {"email", "x" + std::to_string(i) + "@example.com"},
                                     {"password", "qualquer-uma"}}));
    ASSERT_EQ(w.status(), 429) << i;
    ASSERT_EQ(w.body(), "{\"error\":\"Muitas tentativas. Tente novamente em instantes.\"}\n") << i;
  }
  for (int i = 0; i < accounts::kHashSlots; ++i) store->giveHashSlot();
  // Each round makes two refused registrations, 24 in total for one e-mail that may try ten times.
  // The second has a five-character password and gets 400, not 409, so the field rules are checked
  // before the e-mail is looked up.
  for (int i = 0; i < 12; ++i) {  // refused before hashing, more often than one e-mail may try
    http::Response w = account(body({{"action", "register"}, {"email", "ana@example.com"},
                                     {"password", "outra-senha-boa"}, {"name", "Outra"}, {"tag", "0002"}}));
    ASSERT_EQ(w.status(), 409) << i;
    w = account(body({{"action", "register"}, {"email", "ana@example.com"},
                      {"password", "curta"}, {"name", "Outra"}, {"tag", "0002"}}));
    ASSERT_EQ(w.status(), 400) << i;
  }
  // The clock has not moved, so this is still the same window. It succeeds only because the 24
  // refusals were given back.
  http::Response w = account(
      body({{"action", "login"}, {"email", "ana@example.com"}, {"password", "senha-da-ana"}}));
  EXPECT_EQ(w.status(), 200) << w.body();
}

// One client (an IPv4 address or an IPv6 /64) spends at most its share of the window;
// the others, and peers of unknown address, keep theirs.
TEST_F(AccountEndpoint, OneClientCannotSpendTheWholeWindow) {
  // Together with ANA there are four accounts, because one e-mail alone would reach its own limit
  // of ten before the client's share was spent.
  registerAccount("bia@example.com", "Bia", "0001");
  registerAccount("cai@example.com", "Cai", "0001");
  registerAccount("dan@example.com", "Dan", "0001");
  // Sends a wrong password from a chosen peer address, so 401 means that the attempt was let
  // through and hashed, and 429 that a limit stopped it.
  auto login = [&](const std::string& email, const std::string& from) {
    http::Request r = post(body({{"action", "login"}, {"email", email}, {"password", "errada-1234"}}));
    r.remoteAddr = from;
    http::Response w;
    store->handle(r, w);
    return w;
  };
  const std::string tooMany = "{\"error\":\"Muitas tentativas. Tente novamente em um minuto.\"}\n";
  // Three addresses for one case: the client that spends its share, another address of the same
  // client, and a different client. In the first row only the port changes for the same client. In
  // the second the first four groups, 2001:db8:1:2, stay the same while the rest differs, and the
  // other client has 3 as its fourth group. The third does the same with a shortened address and
  // uses IPv4 for the other client.
  struct Client {
    std::string first, sameClient, otherClient;
  } clients[] = {
      {"203.0.113.5:40000", "203.0.113.5:40001", "203.0.113.6:40000"},
      {"[2001:db8:1:2::1]:5000", "[2001:db8:1:2:ffff::9]:7", "[2001:db8:1:3::1]:5000"},
      {"[2001:db8:9::1]:1", "[2001:db8:9::2]:1", "198.51.100.1:1"},
  };
  const std::string emails[] = {"ana@example.com", "bia@example.com", "cai@example.com", "dan@example.com"};
  for (const Client& c : clients) {
    int spent = 0;
    for (const std::string& email : emails) {
      // Stops at nine per e-mail because registration used one of the ten in the first window. Dan
      // also needs two attempts left for the 401 checks below, so the loop may spend at most seven
      // of his: the test works only while kAttemptsPerClient is no more than 27 + 7 = 34.
      for (int i = 0; i < 9 && spent < accounts::kAttemptsPerClient; ++i, ++spent)
        ASSERT_EQ(login(email, c.first).status(), 401) << c.first << " " << spent;
    }
    // The limits per e-mail and per client share one message, so this 429 alone does not show
    // which applied. The two 401 answers for the same e-mail below do: Dan still had attempts
    // left.
    http::Response w = login("dan@example.com", c.sameClient);
    EXPECT_EQ(w.status(), 429) << c.sameClient;
    EXPECT_EQ(w.body(), tooMany);
    EXPECT_EQ(login("dan@example.com", c.otherClient).status(), 401) << c.otherClient;
    EXPECT_EQ(login("dan@example.com", "").status(), 401);  // address unknown: no client budget
    clock.advance(std::chrono::seconds(61));  // a new window for everyone
  }
  // an IPv4 peer seen through an IPv6 socket is the same client
  for (int i = 0; i < accounts::kAttemptsPerClient; ++i)
    ASSERT_EQ(login(emails[i % 4], "203.0.113.7:" + std::to_string(i)).status(), 401) << i;
  // The attempts were spread over four e-mails so that none came near ten, which leaves the
  // client's share as the reason for this refusal.
  EXPECT_EQ(login("ana@example.com", "[::ffff:203.0.113.7]:9").status(), 429);
}

// Rewrites the variant prefix of a real stored hash. For a short ASCII password the three variants
// give the same digest, so only the prefix has to change for the login to be a fair test.
TEST_F(AccountEndpoint, StoredHashesOfOtherBcryptVersionsSignIn) {
  json::value file = testutil::parse(testutil::readAll(path));
  // The file holds the bcrypt text in base64, so it is decoded before the prefix can be replaced.
  std::string hash = *base::base64Decode(std::string(file.at("ana@example.com").at("passwordHash").as_string()));
  for (const char* prefix : {"$2a$", "$2y$"}) {
    // Built from the untouched hash in each round; substr(4) drops the old prefix and keeps cost,
    // salt and digest.
    file.at("ana@example.com").as_object()["passwordHash"] = base::base64Encode(prefix + hash.substr(4));
    testutil::writeAll(path, json::serialize(file));
    // The running store would not notice the edited file, so it is loaded again.
    reload();
    http::Response w = account(
        body({{"action", "login"}, {"email", "ana@example.com"}, {"password", "senha-da-ana"}}));
    EXPECT_EQ(w.status(), 200) << prefix;
  }
}

// Hashing is slow, so two requests can both pass the duplicate check before either has stored its
// account. Exactly one of each pair may win, which holds only if the check is made again, or kept
// locked, when the account is stored.
TEST_F(AccountEndpoint, ConcurrentRegistrationsOfOneEmailOrNameAndTagCannotBothWin) {
  // Two pairs: the same e-mail twice, and two e-mails with one name and tag.
  const std::string bodies[] = {
      body({{"action", "register"}, {"email", "dup@example.com"}, {"password", "senha-boa-123"},
            {"name", "Dup"}, {"tag", "0101"}}),
      body({{"action", "register"}, {"email", "dup@example.com"}, {"password", "senha-boa-123"},
            {"name", "Dup2"}, {"tag", "0102"}}),
      body({{"action", "register"}, {"email", "t1@example.com"}, {"password", "senha-boa-123"},
            {"name", "Twin"}, {"tag", "0200"}}),
      body({{"action", "register"}, {"email", "t2@example.com"}, {"password", "senha-boa-123"},
            {"name", "TWIN"}, {"tag", "0200"}}),
  };
  for (int round = 0; round < 5; ++round) {
    // Removing both files and then loading gives an empty store, without ANA, so the same four
    // bodies can be registered again in each round.
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".sessoes");
    reload();
    // Starts a new attempt window for the e-mails that were used in the round before.
    clock.advance(std::chrono::seconds(61));
    // Each thread writes only its own element and the values are read after the joins, so no lock
    // is needed.
    int status[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] { status[i] = account(bodies[i]).status(); });
    for (auto& t : threads) t.join();
    // Four hashing slots: none of these is refused for lack of one.
    EXPECT_EQ((status[0] == 200) + (status[1] == 200), 1) << status[0] << " " << status[1];
    EXPECT_EQ((status[2] == 200) + (status[3] == 200), 1) << status[2] << " " << status[3];
    // The loser must get a plain conflict. A 500 or 429 would also leave one winner in the pair,
    // but for the wrong reason.
    for (int s : status) EXPECT_TRUE(s == 200 || s == 409) << s;
    // One account from each pair reached the file, so a loser was neither saved nor allowed to
    // overwrite the winner.
    EXPECT_EQ(testutil::parse(testutil::readAll(path)).as_object().size(), 2u);
  }
}

// Sessions and tag changes work as usual without a file; they last only as long as the store.
TEST_F(AccountEndpoint, EmptyPathKeepsEverythingInMemory) {
  reload(false, "");
  std::string token = registerAccount("mem@example.com", "Mem", "0001");
  EXPECT_NE(idOf(token), "");
  http::Response w = account(body({{"action", "setTag"}, {"tag", "0002"}}), token);
  EXPECT_EQ(w.status(), 200);
  // Only the fixture's own files are in the folder.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++files;
  // These are the accounts and sessions files that SetUp wrote by registering ANA. A third one
  // would mean that the store without a path had written somewhere in the folder.
  EXPECT_EQ(files, 2);
  reload(false, "");
  // Loading again starts from nothing, so the token that worked above is now unknown.
  EXPECT_EQ(idOf(token), "");
}

}  // namespace
