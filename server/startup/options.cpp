/*
 * Turns the command line into an Options value and writes the usage text and the manual page. All
 * three work from one table, kOptions: the parser looks names up in it, and both texts list its
 * entries in table order. The parser splits an argument into dashes, name and optional value, then
 * stores the result through assign for text options or flag for booleans. The HTTP limits in both
 * texts come from serverBounds, which reads the defaults of http::ServerOptions. Nothing is kept
 * between calls.
 */
#include "server/startup/options.h"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/server.h"

namespace startup {
namespace {

// A text option must have a value and may take the next argument for it; a boolean takes one only
// after "=".
enum class Kind { text, boolean };

struct optionInfo {
  const char* name;
  Kind kind;
  const char* valueName;  // shown in the usage text for value options
  const char* help;
  const char* defaultText;  // shown as (padrão "...") when non-empty
};

// Adding an entry is not enough: a text name also needs a branch in assign, and a boolean name one
// in flag, whose result the parser dereferences without a check. Help texts must stay on one line,
// because roff guards only their first character. The default shown for listen repeats the
// initializer in Options, so the two change together.
constexpr optionInfo kOptions[] = {
    {"backup", Kind::text, "pasta",
     "copia os arquivos de dados e seus diários para a pasta, mesmo com outra instância servindo, e sai", ""},
    {"check-data", Kind::boolean, "",
     "lê os arquivos de dados e seus diários, informa quantos registros têm e se há danos, e sai sem mudar nada",
     ""},
    {"connect", Kind::text, "url", "abre uma instância Tarvelo via HTTPS", ""},
    {"data", Kind::text, "caminho", "arquivo de dados", ""},
    {"listen", Kind::text, "endereço", "endereço HTTP", "127.0.0.1:8744"},
    {"local", Kind::boolean, "", "abre o modo de teste local", ""},
    {"metrics", Kind::text, "endereço",
     "serve /metrics (formato do Prometheus) e /healthz num segundo endereço, por exemplo 127.0.0.1:9744", ""},
    {"metrics-public", Kind::boolean, "",
     "aceita em --metrics um endereço que não é local: as métricas não pedem senha e mostram o movimento "
     "da instância, então sem esta opção só 127.0.0.0/8, [::1] e localhost são aceitos",
     ""},
    {"no-open", Kind::boolean, "", "não abre a janela automaticamente", ""},
    {"rtc", Kind::text, "caminho", "arquivo JSON com servidores ICE opcionais", ""},
    {"skip-update-once", Kind::boolean, "", "abre o app sem verificar atualização nesta execução", ""},
    {"stdio", Kind::boolean, "", "atende o proxy local por entrada e saída padrão", ""},
    {"turn-secret-file", Kind::text, "caminho",
     "arquivo cuja primeira linha é o segredo compartilhado com o servidor TURN (no lugar de "
     "TARVELO_TURN_SECRET; o segredo não vai na linha de comando, que todo usuário da máquina lê)",
     ""},
    {"turn-urls", Kind::text, "lista",
     "URLs turn: e turns: separadas por vírgula (no lugar de TARVELO_TURN_URLS); com o segredo, "
     "/rtc.json dá a cada navegador com sessão credenciais TURN válidas por 4 horas",
     ""},
};

// Exact, case-sensitive match with no abbreviations. The pointer refers to the static table and
// stays valid; null means the name is unknown.
const optionInfo* findOption(std::string_view name) {
  for (const optionInfo& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// The spellings of a boolean value that the command line accepts.
bool parseBool(std::string_view text, bool& out) {
  // The comma expression stores the value and then returns true; text in neither list leaves `out`
  // untouched.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return out = false, true;
  }
  return false;
}

// A name without a branch here is dropped silently, so the value of a new text option would be
// lost with no error.
void assign(Options& o, std::string_view name, const std::string& value) {
  if (name == "listen") o.listen = value;
  else if (name == "data") o.data = value;
  else if (name == "rtc") o.rtc = value;
  else if (name == "connect") o.connect = value;
  else if (name == "turn-urls") o.turnURLs = value;
  else if (name == "metrics") o.metrics = value;
  else if (name == "turn-secret-file") o.turnSecretFile = value;
  else if (name == "backup") o.backup = value;
}

// Returns the address of the field inside `o`, so the caller writes straight into the options;
// null for a name that is not a boolean option.
bool* flag(Options& o, std::string_view name) {
  if (name == "stdio") return &o.stdio;
  if (name == "local") return &o.local;
  if (name == "no-open") return &o.noOpen;
  if (name == "skip-update-once") return &o.skipUpdateOnce;
  if (name == "metrics-public") return &o.metricsPublic;
  if (name == "check-data") return &o.checkData;
  return nullptr;
}

}  // namespace

// `out` is not reset: options not given keep their defaults, a repeated option keeps its last
// value, and on `bad` or `help` those parsed before the stop stay set.
ParseResult parseOptions(const std::vector<std::string>& args, Options& out, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty argument or a lone "-" counts as a non-option and ends the parsing without an
    // error.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option argument
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view body = arg.substr(dashes);
    // Rejects a third dash and an empty name, as in "---data" or "--=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error = "sintaxe de opção inválida: " + std::string(arg);
      return ParseResult::bad;
    }
    std::string_view name = body;
    std::string value;
    bool hasValue = false;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
      hasValue = true;
    }
    const optionInfo* known = findOption(name);
    if (known == nullptr) {
      // Help is not in the table, so it is tested only after the lookup fails. It returns at once:
      // a bad option before it is reported first, one after it is never seen.
      if (name == "h" || name == "help") return ParseResult::help;
      // Shows the name with the dashes as typed but without the value: "--foo=1" is reported as
      // "--foo".
      error = "opção desconhecida: " + std::string(arg.substr(0, dashes + name.size()));
      return ParseResult::bad;
    }
    if (known->kind == Kind::boolean) {
      // The bare name means true. In "--local false" the word is not consumed: local becomes true,
      // and "false", as the first non-option, ends the parsing.
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        error = "valor inválido \"" + value + "\" para a opção -" + std::string(name);
        return ParseResult::bad;
      }
      *flag(out, name) = v;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error = "a opção precisa de um valor: -" + std::string(name);
        return ParseResult::bad;
      }
      // The next argument is taken whatever it looks like: "--data --local" sets the data path to
      // "--local". Advancing i keeps the loop from parsing it again as an option.
      value = args[++i];
    }
    assign(out, name, value);
  }
  return ParseResult::ok;
}

namespace {

// Counts in units of 1048576 bytes and rounds down: 1572864 bytes show as "1 MB", and anything
// below one unit as "0 MB".
std::string megabytes(size_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

// The bounds of the network server (--listen), from its defaults: a title and its text.
std::vector<std::pair<std::string, std::string>> serverBounds() {
  // A default-constructed value, so the text follows a changed default by itself; limits set
  // elsewhere at run time would not show. The 16384 sockets in the text below are written by hand.
  const http::ServerOptions o;
  // Integer division drops the fraction: 1500 ms show as "1 s".
  auto seconds = [](std::chrono::milliseconds t) { return std::to_string(t.count() / 1000) + " s"; };
  return {
      {"cabeçalhos",
       "até " + megabytes(o.maxHeaderBytes) + " por requisição, enviados em até " + seconds(o.readHeaderTimeout) +
           "; " + megabytes(o.maxHeaderBytesInFlight) +
           " somados nas conexões com cabeçalho incompleto: acima disso fecham-se primeiro as que têm mais "
           "bytes (431 quando a linha da requisição está completa)"},
      {"corpos",
       "até " + megabytes(o.maxBodyBytes) + " (cada endpoint tem o seu, menor), a requisição inteira em até " +
           seconds(o.readTimeout) + "; " + megabytes(o.maxBodyBytesInFlight) +
           " somados: a requisição que não couber recebe 503"},
      {"conexões",
       "o limite de descritores abertos menos " + std::to_string(o.connectionReserve) +
           " reservados para os arquivos de dados, a escuta e as requisições de saída (o limite flexível "
           "sobe ao rígido na partida; no Windows, 16384 sockets); no limite fecha-se primeiro a conexão "
           "ociosa há mais tempo, sem nenhuma ociosa a nova é recusada; a ociosa fecha após " +
           seconds(o.idleTimeout)},
  };
}

}  // namespace

std::string usageText(const std::string& program) {
  std::string s = "Uso: " + program + " [opções]\n\n";
  s += "Sem opções, abre a instância pública do Tarvelo numa janela.\n\nOpções:\n";
  for (const optionInfo& o : kOptions) {
    s += "  --";
    s += o.name;
    if (o.kind == Kind::text) {
      s += " ";
      s += o.valueName;
    }
    s += "\n        ";
    s += o.help;
    // Tests the first character, so an option without a default needs "" in the table, not a null
    // pointer.
    if (*o.defaultText) {
      s += " (padrão \"";
      s += o.defaultText;
      s += "\")";
    }
    s += "\n";
  }
  s += "  -h, --help\n        mostra esta ajuda\n";
  s += "\nLimites do servidor HTTP:\n";
  for (const auto& [title, text] : serverBounds()) s += "  " + title + "\n        " + text + "\n";
  return s;
}

namespace {

// Text for roff: backslashes and dashes escaped, no line starting with a control character.
std::string roff(std::string_view text) {
  // Escapes a single line: "--data" becomes "\-\-data", and ".contas" becomes "\&.contas", since a
  // leading dot or apostrophe would make roff read the line as a request.
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

// The literal pieces carry their roff escapes already; only text from the table and from
// serverBounds goes through roff(). Passing a literal through it would print the font changes as
// plain text. `date` and `version` go in unescaped.
std::string manPage(const std::string& date, const std::string& version) {
  std::string s;
  s += ".TH TARVELO 1 \"" + date + "\" \"Tarvelo " + version + "\" \"Comandos do usuário\"\n";
  s += ".SH NOME\ntarvelo \\- servidor e cliente de comunidades de voz e texto\n";
  s += ".SH SINOPSE\n.B tarvelo\n[\\fIopções\\fR]\n";
  s += ".SH DESCRIÇÃO\n";
  s += "Um só executável: o servidor, que guarda tudo em arquivos JSON e serve o seu próprio cliente web, "
       "e a janela do aplicativo, que mostra o cliente.\n.PP\n";
  s += "Sem opções, abre a instância pública do Tarvelo numa janela. Com \\fB\\-\\-no\\-open\\fR, serve "
       "sem janela no endereço de \\fB\\-\\-listen\\fR e escreve na saída padrão a linha "
       "\"Tarvelo: http://\\fIendereço\\fR\"; com \\fB\\-\\-stdio\\fR, atende um processo pai por "
       "entrada e saída padrão. Os modos sem janela não carregam nenhuma biblioteca gráfica; a janela "
       "vem do pacote \\fBtarvelo\\fR.\n";
  s += ".SH OPÇÕES\n";
  s += "Cada opção aceita um ou dois hífens; o valor vem em \\fB\\-\\-nome=valor\\fR ou no argumento seguinte.\n";
  for (const optionInfo& o : kOptions) {
    // After .TP, roff takes the next line as the tag and what follows as its indented text, so
    // name and value name must share one line and the help must start a new one.
    s += ".TP\n\\fB\\-\\-" + roff(o.name) + "\\fR";
    if (o.kind == Kind::text) s += " \\fI" + roff(o.valueName) + "\\fR";
    s += "\n" + roff(o.help);
    if (*o.defaultText) s += " (padrão \"" + roff(o.defaultText) + "\")";
    s += "\n";
  }
  s += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nmostra esta ajuda\n";
  s += ".SH LIMITES\n";
  s += "O servidor HTTP se protege de clientes que abrem conexões demais ou mandam bytes devagar:\n";
  for (const auto& [title, text] : serverBounds()) s += ".TP\n\\fB" + roff(title) + "\\fR\n" + roff(text) + "\n";
  s += ".SH AMBIENTE\n";
  s += ".TP\n\\fBTARVELO_SFU_URL\\fR, \\fBTARVELO_SFU_KEY\\fR, \\fBTARVELO_SFU_SECRET\\fR\n"
       "servidor de mídia (URL wss://, chave e segredo de pelo menos 32 bytes); sem URL as chamadas são "
       "ponto a ponto\n";
  s += ".TP\n\\fBTARVELO_PRIVACY_CONTROLLER\\fR, \\fBTARVELO_PRIVACY_CONTACT\\fR\n"
       "quem opera a instância e como contatá\\-lo, no aviso de privacidade\n";
  // The 4 hours stand here and in the help of turn-urls as plain words; neither is computed from
  // the credential code.
  s += ".TP\n\\fBTARVELO_TURN_SECRET\\fR, \\fBTARVELO_TURN_URLS\\fR\n"
       "segredo compartilhado com o servidor TURN (o \\fBuse\\-auth\\-secret\\fR do coturn) e as suas URLs "
       "turn: ou turns:, separadas por vírgula; os dois juntos fazem /rtc.json dar a cada navegador com "
       "sessão um usuário \\fIvalidade\\fR:\\fIaleatório\\fR e a senha Base64(HMAC\\-SHA\\-1(segredo, usuário)), "
       "válidos por 4 horas; sem sessão, ou sem os dois, /rtc.json é o arquivo ICE. O segredo nunca é "
       "escrito nem servido\n";
  s += ".SH ARQUIVOS\n";
  // These suffixes are spelled by hand and match dataFiles() in data_tools.cpp; a file added there
  // has to be added here too.
  s += ".TP\n\\fIarquivo de dados\\fR (\\fB\\-\\-data\\fR)\nos servidores (salas); ao lado dele, "
       "\\fI.contas\\fR, \\fI.contas.sessoes\\fR, \\fI.contas.privacidade\\fR e \\fI.amizades\\fR\n";
  s += ".TP\n\\fIarquivo\\fB.diario\\fR\nao lado de cada arquivo de dados, o diário das mudanças ainda não "
       "escritas nele; a partida o aplica e o incorpora ao arquivo, e uma parada limpa não deixa nenhum\n";
  s += ".TP\n\\fI/etc/default/tarvelo\\fR\nendereço, opções e ambiente do serviço "
       "\\fBtarvelo.service\\fR\n";
  s += ".TP\n\\fI/var/lib/tarvelo/servidores.json\\fR\no arquivo de dados do serviço\n";
  s += ".SH STATUS DE SAÍDA\n";
  // Statuses 0 and 2 correspond to ParseResult::help and ParseResult::bad.
  s += "0 depois de \\fB\\-\\-help\\fR ou de uma janela fechada; 2 para uma linha de comando inválida; "
       "1 para toda falha, escrita como uma linha datada na saída de erro (o modo \\fB\\-\\-stdio\\fR "
       "sempre termina com 1 quando a entrada acaba).\n";
  return s;
}

}  // namespace startup
