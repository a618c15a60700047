#include "server/startup/options.h"

#include <string_view>

namespace startup {
namespace {

enum class Kind { text, boolean };

struct optionInfo {
  const char* name;
  Kind kind;
  const char* valueName;  // shown in the usage text for value options
  const char* help;
  const char* defaultText;  // shown as (padrão "...") when non-empty
};

constexpr optionInfo kOptions[] = {
    {"connect", Kind::text, "url", "abre uma instância Tarvelo via HTTPS", ""},
    {"data", Kind::text, "caminho", "arquivo de dados", ""},
    {"listen", Kind::text, "endereço", "endereço HTTP", "127.0.0.1:8744"},
    {"local", Kind::boolean, "", "abre o modo de teste local", ""},
    {"no-open", Kind::boolean, "", "não abre a janela automaticamente", ""},
    {"rtc", Kind::text, "caminho", "arquivo JSON com servidores ICE opcionais", ""},
    {"skip-update-once", Kind::boolean, "", "abre o app sem verificar atualização nesta execução", ""},
    {"stdio", Kind::boolean, "", "atende o proxy local por entrada e saída padrão", ""},
};

const optionInfo* findOption(std::string_view name) {
  for (const optionInfo& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// The spellings of a boolean value that the command line accepts.
bool parseBool(std::string_view text, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return out = false, true;
  }
  return false;
}

void assign(Options& o, std::string_view name, const std::string& value) {
  if (name == "listen") o.listen = value;
  else if (name == "data") o.data = value;
  else if (name == "rtc") o.rtc = value;
  else if (name == "connect") o.connect = value;
}

bool* flag(Options& o, std::string_view name) {
  if (name == "stdio") return &o.stdio;
  if (name == "local") return &o.local;
  if (name == "no-open") return &o.noOpen;
  if (name == "skip-update-once") return &o.skipUpdateOnce;
  return nullptr;
}

}  // namespace

ParseResult parseOptions(const std::vector<std::string>& args, Options& out, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option argument
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view body = arg.substr(dashes);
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
      if (name == "h" || name == "help") return ParseResult::help;
      error = "opção desconhecida: " + std::string(arg.substr(0, dashes + name.size()));
      return ParseResult::bad;
    }
    if (known->kind == Kind::boolean) {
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
      value = args[++i];
    }
    assign(out, name, value);
  }
  return ParseResult::ok;
}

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
    if (*o.defaultText) {
      s += " (padrão \"";
      s += o.defaultText;
      s += "\")";
    }
    s += "\n";
  }
  s += "  -h, --help\n        mostra esta ajuda\n";
  return s;
}

}  // namespace startup
