// kivpro-cli completion bash: a bash completion script made from the commands' own
// help texts, so that it never lags behind an option.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "app/cli/cli.h"
#include "app/cli/job_session.h"

namespace kiv::cli {
namespace {

struct Option {
  std::string name;
  bool value = false;                // takes a value (a file, a folder, a number...)
  std::vector<std::string> choices;  // the values it takes, when they are listed
};

bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// The options a help text names: "--name" and "-x", each with what follows it
// where it is first named: " VALUE" (upper case), " a|b|c" (its choices) or
// nothing (a flag). "[fast]" after --verify is an optional value: a flag here.
std::vector<Option> OptionsOf(const std::string& text) {
  std::vector<Option> options;
  std::set<std::string> seen;
  for (std::size_t at = 0; (at = text.find('-', at)) != std::string::npos;) {
    const std::size_t start = at;
    if (start > 0 && (WordChar(text[start - 1]) || text[start - 1] == '-')) {
      at = start + 1;
      continue;
    }
    std::size_t end = start + 1;
    const bool long_ = end < text.size() && text[end] == '-';
    if (long_) ++end;
    const std::size_t nameStart = end;
    while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) ||
                                 std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-')) {
      ++end;
    }
    at = end;
    if (end == nameStart || !std::islower(static_cast<unsigned char>(text[nameStart]))) continue;
    if (!long_ && end - nameStart != 1) continue;  // "-x" only
    if (end < text.size() && WordChar(text[end])) continue;
    Option o;
    o.name = text.substr(start, end - start);
    if (!seen.insert(o.name).second) continue;
    // What follows: " VALUE", "=VALUE" or " a|b|c".
    if (end + 1 < text.size() && (text[end] == ' ' || text[end] == '=')) {
      std::size_t v = end + 1, vend = v;
      while (vend < text.size() && !std::isspace(static_cast<unsigned char>(text[vend])) && text[vend] != ']') ++vend;
      const std::string word = text.substr(v, vend - v);
      if (!word.empty() && std::isupper(static_cast<unsigned char>(word[0]))) {
        o.value = true;
        if (word == "MODE") {
          for (const ModeName& m : kModeNames) o.choices.emplace_back(m.name);
        }
      } else if (const std::size_t dots = word.find(".."); dots != std::string::npos && dots > 0 &&
                 word.find_first_not_of("0123456789.") == std::string::npos) {
        o.value = true;  // "0..4"
        const unsigned long first = std::stoul(word.substr(0, dots)), last = std::stoul(word.substr(dots + 2));
        for (unsigned long n = first; n <= last && n - first < 100; ++n) o.choices.push_back(std::to_string(n));
      } else if (word.find('|') != std::string::npos && std::islower(static_cast<unsigned char>(word[0]))) {
        o.value = true;
        for (std::size_t p = 0; p <= word.size();) {
          const std::size_t bar = std::min(word.find('|', p), word.size());
          o.choices.push_back(word.substr(p, bar - p));
          p = bar + 1;
        }
      }
    }
    options.push_back(std::move(o));
  }
  return options;
}

// The sub-commands a help text's usage lines show: "kivpro-cli image estimate ...".
std::vector<std::string> SubcommandsOf(const std::string& name, const std::string& text) {
  std::vector<std::string> subs;
  const std::string lead = " " + name + " ";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t cli = line.find("kivpro-cli ");
    const std::size_t named = cli == std::string::npos ? cli : line.find(lead, cli);
    if (named == std::string::npos) continue;
    const std::size_t w = named + lead.size();
    std::size_t we = w;
    while (we < line.size() && (std::islower(static_cast<unsigned char>(line[we])) || line[we] == '-')) ++we;
    if (we > w && line[w] != '-' && (we == line.size() || line[we] == ' ')) subs.push_back(line.substr(w, we - w));
  }
  return subs;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The bash case arms that complete the value of each option that takes one.
void ValueArms(const std::vector<Option>& options, const char* indent) {
  for (const Option& o : options) {
    if (!o.value) continue;
    if (o.choices.empty()) {
      std::printf("%s%s) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n", indent, o.name.c_str());
    } else {
      std::printf("%s%s) COMPREPLY=($(compgen -W '%s' -- \"$cur\")); return ;;\n", indent, o.name.c_str(),
                  Join(o.choices).c_str());
    }
  }
}

std::vector<std::string> Names(const std::vector<Option>& options) {
  std::vector<std::string> names;
  for (const Option& o : options) names.push_back(o.name);
  return names;
}

int Run(Context&, std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != "bash") throw UsageError{"completion: only 'bash' is known"};
  args.clear();
  const std::string top = TopUsage();
  const std::vector<Option> global = OptionsOf(top.substr(0, top.find("Commands:")));
  std::vector<std::string> commands;
  for (const auto& [name, cmd] : Commands()) commands.push_back(name);

  std::printf("# bash completion for kivpro-cli; made by `kivpro-cli completion bash`.\n"
              "_kivpro_cli() {\n"
              "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd= i\n"
              "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
              "    case ${COMP_WORDS[i]} in\n");
  std::string valued;
  for (const Option& o : global) {
    if (o.value) valued += (valued.empty() ? "" : "|") + o.name;
  }
  if (!valued.empty()) std::printf("      %s) ((i++)) ;;\n", valued.c_str());
  std::printf("      -*) ;;\n"
              "      *) cmd=${COMP_WORDS[i]}; break ;;\n"
              "    esac\n"
              "  done\n"
              "  if [[ -z $cmd ]]; then\n"
              "    case $prev in\n");
  ValueArms(global, "      ");
  std::printf("    esac\n"
              "    COMPREPLY=($(compgen -W '%s %s' -- \"$cur\"))\n"
              "    return\n"
              "  fi\n"
              "  case $cmd in\n",
              Join(Names(global)).c_str(), Join(commands).c_str());
  std::set<std::string> globalNames;
  for (const Option& o : global) globalNames.insert(o.name);
  for (const auto& [name, cmd] : Commands()) {
    std::vector<Option> options;
    for (Option& o : OptionsOf(cmd.usage)) {
      if (!globalNames.count(o.name)) options.push_back(std::move(o));
    }
    std::printf("    %s)\n      case $prev in\n", name.c_str());
    ValueArms(options, "        ");
    const std::vector<std::string> subs = SubcommandsOf(name, cmd.usage);
    if (!subs.empty()) {
      std::printf("        %s) [[ $cur != -* ]] && { COMPREPLY=($(compgen -W '%s' -- \"$cur\")); return; } ;;\n",
                  name.c_str(), Join(subs).c_str());
    }
    std::printf("      esac\n");
    if (name == "completion") {
      std::printf("      COMPREPLY=($(compgen -W 'bash' -- \"$cur\"))\n      return ;;\n");
      continue;
    }
    std::printf("      [[ $cur == -* ]] && { COMPREPLY=($(compgen -W '%s --help' -- \"$cur\")); return; } ;;\n",
                Join(Names(options)).c_str());
  }
  std::printf("  esac\n"
              "  COMPREPLY=($(compgen -f -- \"$cur\"))\n"
              "}\n"
              "complete -o filenames -F _kivpro_cli kivpro-cli\n");
  return 0;
}

const bool registered = Register({
    "completion", "print the shell completion script",
    "usage: kivpro-cli completion bash\n\n"
    "Prints a bash completion script for kivpro-cli, made from the commands' own\n"
    "help texts: the commands, their options, the values of --mode and the other\n"
    "options whose values are listed, and file names elsewhere. The package installs\n"
    "it; by hand: kivpro-cli completion bash > ~/.local/share/bash-completion/completions/kivpro-cli\n",
    Run});

}  // namespace
}  // namespace kiv::cli
