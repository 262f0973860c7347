/*
 * Generates bash, zsh and fish completion scripts from the command tree and registers the
 * completion group that prints them. Each generator flattens the tree into Nodes in depth-first
 * order, each keyed by a slash-joined path from the root. The parent/child paths become case
 * patterns that let a script advance its path one typed word at a time, and the path reached
 * selects the candidates offered. Generators start from the root of whichever command runs them,
 * so every script covers the whole tree.
 */
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/output.h"

// Shell completion scripts generated from the command tree. Each script finds the command
// path typed so far (names separated by "/", flags and values skipped) and offers the
// subcommands and flags of that command; nothing calls back into the executable.
namespace mirelock::cli {
namespace {

struct Candidate {
  std::string Word;  // a command name, "--flag" or "-f"
  std::string Description;
  // Set only on the long form, so fish can offer both spellings in one line. The separate "-f"
  // candidate serves bash and zsh.
  char Shorthand = '\0';  // for "--flag": its short form, if any
};

// Children feeds the transitions a script may follow, and Candidates is what it offers once the
// path stops at this node.
struct Node {
  std::string Path;  // "mirelock/config/set"
  std::vector<std::string> Children;
  std::vector<Candidate> Candidates;
};

// Appends the node for cmd before recursing, so nodes come out in pre-order with the root first.
void collect(const Command& cmd, const std::string& path, std::vector<Node>& out) {
  Node node{path, {}, {}};
  const Command* root = &cmd;
  while (root->Parent() != nullptr) root = root->Parent();
  // `help <command>` takes the top-level commands as its argument.
  const bool isHelp = cmd.Parent() == root && cmd.Name() == "help";
  for (const Command* c : (isHelp ? root : &cmd)->Commands()) {
    if (isHelp && c == &cmd) continue;
    node.Candidates.push_back({c->Name(), c->Spec().short_});
    if (!isHelp) node.Children.push_back(c->Name());
  }
  std::vector<const Flag*> flags;
  for (const Flag& f : cmd.LocalFlags()) {
    if (!f.Hidden) flags.push_back(&f);
  }
  for (const Flag* f : cmd.InheritedFlags()) flags.push_back(f);
  // Hidden local flags are left out, as in help, while every inherited flag is offered. A flag
  // with a shorthand yields two candidates, "--name" and "-n", both carrying its usage.
  for (const Flag* f : flags) {
    node.Candidates.push_back({"--" + f->Name, f->Usage, f->Shorthand});
    if (f->Shorthand != '\0')
      node.Candidates.push_back({std::string("-") + f->Shorthand, f->Usage});
  }
  out.push_back(std::move(node));
  for (const Command* c : cmd.Commands()) collect(*c, path + "/" + c->Name(), out);
}

std::vector<Node> tree(const Command& root) {
  std::vector<Node> nodes;
  collect(root, root.Name(), nodes);
  return nodes;
}

// Single-quoted for sh-like shells: a quote inside becomes '\''.
std::string shQuote(const std::string& s) {
  std::string out = "'";
  // "it's" becomes 'it'\''s': the quote is closed, an escaped quote follows, and the quote
  // reopens.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Single-quoted for fish: backslash and quote are escaped with a backslash.
std::string fishQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // a\b becomes 'a\\b' and it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Produces one "parent/child" string per edge, such as "mirelock/config" and
// "mirelock/config/set". A typed word advances the path only when path/word is one of these, so
// flags and their values are passed over unless a value equals a subcommand name.
std::vector<std::string> transitions(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) {
    for (const std::string& child : n.Children) out.push_back(n.Path + "/" + child);
  }
  return out;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// COMP_WORDS[0] is the program, so the loop reads from word 1 up to the word before the cursor.
// compgen then keeps the candidates that start with the current word. Bash receives words only,
// without descriptions.
std::string bashScript(const Command& root) {
  const std::vector<Node> nodes = tree(root);
  const std::string fn = "_" + root.Name();
  std::vector<std::string> quoted;
  for (const std::string& t : transitions(nodes)) quoted.push_back(shQuote(t));

  std::string s = "# bash completion for " + root.Name() + "\n";
  s += fn + "() {\n";
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmdpath=" + shQuote(root.Name()) +
       " i word candidates=\"\"\n";
  s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "        word=\"${COMP_WORDS[i]}\"\n";
  s += "        case \"$cmdpath/$word\" in\n";
  // All transitions form one case pattern joined by "|"; a word that matches none leaves cmdpath
  // unchanged.
  s += "            " + join(quoted, "|") + ") cmdpath=\"$cmdpath/$word\" ;;\n";
  s += "        esac\n";
  s += "    done\n";
  s += "    case \"$cmdpath\" in\n";
  for (const Node& n : nodes) {
    std::vector<std::string> words;
    for (const Candidate& c : n.Candidates) words.push_back(c.Word);
    s += "        " + shQuote(n.Path) + ") candidates=" + shQuote(join(words, " ")) + " ;;\n";
  }
  s += "    esac\n";
  s += "    COMPREPLY=($(compgen -W \"$candidates\" -- \"$cur\"))\n";
  s += "}\n";
  s += "complete -F " + fn + " " + root.Name() + "\n";
  return s;
}

std::string zshScript(const Command& root) {
  const std::vector<Node> nodes = tree(root);
  const std::string fn = "_" + root.Name();
  std::vector<std::string> quoted;
  for (const std::string& t : transitions(nodes)) quoted.push_back(shQuote(t));

  std::string s = "#compdef " + root.Name() + "\n";
  s += "# zsh completion for " + root.Name() + "\n\n";
  s += fn + "() {\n";
  s += "  local cmdpath=" + shQuote(root.Name()) + " word i\n";
  s += "  local -a candidates\n";
  // zsh's words array is 1-based with the program at 1, so typed words start at 2 and stop before
  // CURRENT, the word under the cursor.
  s += "  for ((i = 2; i < CURRENT; i++)); do\n";
  s += "    word=${words[i]}\n";
  s += "    case \"$cmdpath/$word\" in\n";
  s += "      (" + join(quoted, "|") + ") cmdpath=\"$cmdpath/$word\" ;;\n";
  s += "    esac\n";
  s += "  done\n";
  s += "  case $cmdpath in\n";
  for (const Node& n : nodes) {
    std::vector<std::string> items;
    // _describe reads "word:description" pairs and shows each description beside its word.
    for (const Candidate& c : n.Candidates) items.push_back(shQuote(c.Word + ":" + c.Description));
    s += "    (" + shQuote(n.Path) + ") candidates=(" + join(items, " ") + ") ;;\n";
  }
  s += "  esac\n";
  s += "  _describe -t commands " + shQuote(root.Name()) + " candidates\n";
  s += "}\n\n";
  // When the file is autoloaded from fpath as the completion function, funcstack[1] is that
  // function and it completes directly. When the file is sourced, it only registers itself with
  // compdef.
  s += "if [ \"$funcstack[1]\" = " + shQuote(fn) + " ]; then\n";
  s += "  " + fn + " \"$@\"\n";
  s += "else\n";
  s += "  compdef " + fn + " " + root.Name() + "\n";
  s += "fi\n";
  return s;
}

std::string fishScript(const Command& root) {
  const std::vector<Node> nodes = tree(root);
  const std::string fn = "__" + root.Name() + "_path";
  std::vector<std::string> quoted;
  for (const std::string& t : transitions(nodes)) quoted.push_back(fishQuote(t));

  std::string s = "# fish completion for " + root.Name() + "\n";
  s += "function " + fn + "\n";
  // commandline -opc yields the tokens before the cursor. The first token, the program name, is
  // erased because cmdpath already starts with it.
  s += "    set -l tokens (commandline -opc)\n";
  s += "    set -e tokens[1]\n";
  s += "    set -l cmdpath " + fishQuote(root.Name()) + "\n";
  s += "    for word in $tokens\n";
  s += "        switch \"$cmdpath/$word\"\n";
  s += "            case " + join(quoted, " ") + "\n";
  s += "                set cmdpath \"$cmdpath/$word\"\n";
  s += "        end\n";
  s += "    end\n";
  s += "    echo $cmdpath\n";
  s += "end\n\n";
  // -f turns off file name completion for this program at every position.
  s += "complete -c " + root.Name() + " -f\n";
  for (const Node& n : nodes) {
    // The path is quoted inside the test, and the whole test is then quoted again so fish receives
    // it as one argument to -n.
    const std::string cond = fishQuote("test (" + fn + ") = " + fishQuote(n.Path));
    for (const Candidate& c : n.Candidates) {
      std::string what;
      if (c.Word.starts_with("--")) {
        what = "-l " + fishQuote(c.Word.substr(2));
        if (c.Shorthand != '\0') what += " -s " + fishQuote(std::string(1, c.Shorthand));
      } else if (c.Word.starts_with("-")) {
        continue;  // given with its long form
      } else {
        what = "-a " + fishQuote(c.Word);
      }
      s += "complete -c " + root.Name() + " -n " + cond + " " + what + " -d " +
           fishQuote(c.Description) + "\n";
    }
  }
  return s;
}

// Climbs from the running subcommand, such as "completion bash", so the script covers the whole
// tree rather than only that subcommand.
const Command& rootOf(const Command& cmd) {
  const Command* c = &cmd;
  while (c->Parent() != nullptr) c = c->Parent();
  return *c;
}

}  // namespace

// name is read from the root at registration and written into the help texts. The group has no
// Run, so "completion" alone prints its help. The shell subcommands have no argument rule, so
// extra words are ignored.
void registerCompletionCommands(Command& root) {
  const std::string name = root.Name();
  Command& group = root.AddCommand({
      .Use = "completion",
      .short_ = "Generate the autocompletion script for the specified shell",
      .long_ = "Generate the autocompletion script for " + name +
               " for the specified shell.\n"
               "See each sub-command's help for details on how to use the generated script.",
  });
  group.AddCommand({
      .Use = "bash",
      .short_ = "Generate the autocompletion script for bash",
      .long_ = "Generate the autocompletion script for the bash shell.\n\n"
               "To load completions in your current shell session:\n\n"
               "\tsource <(" +
               name +
               " completion bash)\n\n"
               "To load completions for every new session, execute once:\n\n"
               "\t" +
               name + " completion bash > /etc/bash_completion.d/" + name + "\n",
      .Run = [](Command& cmd, const Args&) -> core::Status {
        printText(bashScript(rootOf(cmd)));
        return {};
      },
  });
  group.AddCommand({
      .Use = "zsh",
      .short_ = "Generate the autocompletion script for zsh",
      .long_ = "Generate the autocompletion script for the zsh shell.\n\n"
               "To load completions in your current shell session:\n\n"
               "\tsource <(" +
               name +
               " completion zsh)\n\n"
               "To load completions for every new session, execute once:\n\n"
               "\t" +
               name + " completion zsh > \"${fpath[1]}/_" + name + "\"\n",
      .Run = [](Command& cmd, const Args&) -> core::Status {
        printText(zshScript(rootOf(cmd)));
        return {};
      },
  });
  group.AddCommand({
      .Use = "fish",
      .short_ = "Generate the autocompletion script for fish",
      .long_ = "Generate the autocompletion script for the fish shell.\n\n"
               "To load completions in your current shell session:\n\n"
               "\t" +
               name +
               " completion fish | source\n\n"
               "To load completions for every new session, execute once:\n\n"
               "\t" +
               name + " completion fish > ~/.config/fish/completions/" + name + ".fish\n",
      .Run = [](Command& cmd, const Args&) -> core::Status {
        printText(fishScript(rootOf(cmd)));
        return {};
      },
  });
}

}  // namespace mirelock::cli
