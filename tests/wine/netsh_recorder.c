/* A netsh for the Wine smoke suite, installed over the Wine prefix's own (a stub that changes
 * nothing). It keeps the firewall rules it is told to add in a file, answers
 * "advfirewall firewall show rule" from it in the layout of the real netsh, and records every
 * command: each argument list, and for "-f <script>" each line of the script as netsh splits it.
 *
 * State lives in a directory given at build time (-DRECORD_DIR=L"C:\\..."):
 *   calls.txt  one line per argument list: "call" (or "line" for a script's line), then the
 *              arguments, all separated by tabs;
 *   rules.txt  one line per rule: name, direction ("In"/"Out"), remote address, action.
 * A lock file serialises concurrent runs, as the agent may start several at once.
 *
 * Exit status: 0 when the command (every line of a script) succeeded, 1 otherwise, as netsh
 * ends when no rule matches a delete or show. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#ifndef RECORD_DIR
#define RECORD_DIR L"C:\\mirelock-netsh"
#endif

#define MAX_RULES 4096
#define MAX_FIELD 256
#define MAX_ARGS 64

typedef struct {
  char name[MAX_FIELD];
  char dir[8];
  char remote[MAX_FIELD];
  char action[16];
} Rule;

/* Tells the smoke suite that the system directory's netsh.exe is this program, not Wine's. */
__attribute__((used)) static const char kMarker[] = "mirelock netsh recorder";

static Rule rules[MAX_RULES];
static int nrules;

static void utf8(const wchar_t* w, char* out, int size) {
  if (WideCharToMultiByte(CP_UTF8, 0, w, -1, out, size, NULL, NULL) == 0) out[0] = 0;
}

static FILE* openIn(const wchar_t* name, const wchar_t* mode) {
  wchar_t path[MAX_PATH];
  swprintf(path, MAX_PATH, L"%ls\\%ls", RECORD_DIR, name);
  return _wfopen(path, mode);
}

static void loadRules(void) {
  FILE* f = openIn(L"rules.txt", L"rb");
  if (!f) return;
  char line[4 * MAX_FIELD];
  while (nrules < MAX_RULES && fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = 0;
    Rule* r = &rules[nrules];
    memset(r, 0, sizeof *r);
    char* fields[4] = {r->name, r->dir, r->remote, r->action};
    const int sizes[4] = {MAX_FIELD, 8, MAX_FIELD, 16};
    char* p = line;
    for (int i = 0; i < 4; ++i) {
      char* tab = strchr(p, '\t');
      if (tab) *tab = 0;
      snprintf(fields[i], (size_t)sizes[i], "%s", p);
      if (!tab) break;
      p = tab + 1;
    }
    if (r->name[0]) ++nrules;
  }
  fclose(f);
}

static void saveRules(void) {
  FILE* f = openIn(L"rules.txt", L"wb");
  if (!f) return;
  for (int i = 0; i < nrules; ++i) {
    fprintf(f, "%s\t%s\t%s\t%s\n", rules[i].name, rules[i].dir, rules[i].remote, rules[i].action);
  }
  fclose(f);
}

static void record(FILE* log, const char* kind, int argc, char** argv) {
  if (!log) return;
  fputs(kind, log);
  for (int i = 0; i < argc; ++i) fprintf(log, "\t%s", argv[i]);
  fputc('\n', log);
}

/* The value of "key=value" among args, case-insensitive key; NULL when absent. */
static const char* value(int argc, char** argv, const char* key) {
  const size_t n = strlen(key);
  for (int i = 0; i < argc; ++i) {
    if (_strnicmp(argv[i], key, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
  }
  return NULL;
}

static int matches(const Rule* r, const char* name, const char* dir) {
  if (_stricmp(name, "all") != 0 && strcmp(r->name, name) != 0) return 0;
  return dir == NULL || _stricmp(dir, r->dir) == 0;
}

static const char* direction(const char* dir) {
  if (dir && _stricmp(dir, "out") == 0) return "Out";
  if (dir && _stricmp(dir, "in") == 0) return "In";
  return NULL;
}

/* One command of the advfirewall firewall context; returns the exit status. */
static int command(int argc, char** argv) {
  if (argc < 4 || _stricmp(argv[0], "advfirewall") != 0 || _stricmp(argv[1], "firewall") != 0 ||
      _stricmp(argv[3], "rule") != 0) {
    printf("The following command was not found: %s.\r\n", argc > 0 ? argv[0] : "");
    return 1;
  }
  const char* op = argv[2];
  const char* name = value(argc, argv, "name");
  if (!name || !name[0]) {
    printf("A specified value is not valid.\r\n");
    return 1;
  }
  if (_stricmp(op, "add") == 0) {
    const char* dir = direction(value(argc, argv, "dir"));
    const char* action = value(argc, argv, "action");
    if (!dir || !action || nrules >= MAX_RULES) {
      printf("A specified value is not valid.\r\n");
      return 1;
    }
    Rule* r = &rules[nrules++];
    memset(r, 0, sizeof *r);
    snprintf(r->name, sizeof r->name, "%s", name);
    snprintf(r->dir, sizeof r->dir, "%s", dir);
    const char* remote = value(argc, argv, "remoteip");
    snprintf(r->remote, sizeof r->remote, "%s", remote ? remote : "Any");
    snprintf(r->action, sizeof r->action, "%s", _stricmp(action, "block") == 0 ? "Block" : "Allow");
    printf("Ok.\r\n\r\n");
    return 0;
  }
  if (_stricmp(op, "delete") == 0) {
    int kept = 0, deleted = 0;
    for (int i = 0; i < nrules; ++i) {
      if (matches(&rules[i], name, NULL)) {
        ++deleted;
      } else {
        rules[kept++] = rules[i];
      }
    }
    nrules = kept;
    if (deleted == 0) {
      printf("\r\nNo rules match the specified criteria.\r\n\r\n");
      return 1;
    }
    printf("\r\nDeleted %d rule(s).\r\nOk.\r\n\r\n", deleted);
    return 0;
  }
  if (_stricmp(op, "show") == 0) {
    const char* dirArg = value(argc, argv, "dir");
    const char* dir = dirArg ? direction(dirArg) : NULL;
    int shown = 0;
    for (int i = 0; i < nrules; ++i) {
      if (!matches(&rules[i], name, dir)) continue;
      const Rule* r = &rules[i];
      const int v4 = strchr(r->remote, ':') == NULL;
      printf("\r\nRule Name:                            %s\r\n", r->name);
      printf("----------------------------------------------------------------------\r\n");
      printf("Enabled:                              Yes\r\n");
      printf("Direction:                            %s\r\n", r->dir);
      printf("Profiles:                             Domain,Private,Public\r\n");
      printf("Grouping:                             \r\n");
      printf("LocalIP:                              Any\r\n");
      if (strcmp(r->remote, "Any") == 0) {
        printf("RemoteIP:                             Any\r\n");
      } else {
        printf("RemoteIP:                             %s/%s\r\n", r->remote, v4 ? "32" : "128");
      }
      printf("Protocol:                             Any\r\n");
      printf("Edge traversal:                       No\r\n");
      printf("Action:                               %s\r\n", r->action);
      ++shown;
    }
    if (shown == 0) {
      printf("No rules match the specified criteria.\r\n");
      return 1;
    }
    printf("Ok.\r\n\r\n");
    return 0;
  }
  printf("The following command was not found: advfirewall firewall %s.\r\n", op);
  return 1;
}

/* Runs a script as netsh -f does, one command per line split at white space, every line
 * attempted; the status is 1 when any line failed. */
static int script(const wchar_t* path, FILE* log) {
  FILE* f = _wfopen(path, L"rb");
  if (!f) {
    printf("The system cannot find the file specified.\r\n");
    return 1;
  }
  int status = 0;
  char line[8192];
  while (fgets(line, sizeof line, f)) {
    char* argv[MAX_ARGS];
    int argc = 0;
    for (char* tok = strtok(line, " \t\r\n"); tok && argc < MAX_ARGS;
         tok = strtok(NULL, " \t\r\n")) {
      argv[argc++] = tok;
    }
    if (argc == 0) continue;
    record(log, "line", argc, argv);
    if (command(argc, argv) != 0) status = 1;
  }
  fclose(f);
  return status;
}

int wmain(int argc, wchar_t** wargv) {
  CreateDirectoryW(RECORD_DIR, NULL);
  wchar_t lockPath[MAX_PATH];
  swprintf(lockPath, MAX_PATH, L"%ls\\lock", RECORD_DIR);
  HANDLE lock = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 6000 && lock == INVALID_HANDLE_VALUE; ++i) {
    lock = CreateFileW(lockPath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, NULL);
    if (lock == INVALID_HANDLE_VALUE) Sleep(10);
  }
  if (lock == INVALID_HANDLE_VALUE) return 2;

  static char storage[MAX_ARGS][2048];
  char* argv[MAX_ARGS];
  const int n = argc - 1 < MAX_ARGS ? argc - 1 : MAX_ARGS;
  for (int i = 0; i < n; ++i) {
    utf8(wargv[i + 1], storage[i], sizeof storage[i]);
    argv[i] = storage[i];
  }
  loadRules();
  FILE* log = openIn(L"calls.txt", L"ab");
  record(log, "call", n, argv);
  int status;
  if (n == 2 && strcmp(argv[0], "-f") == 0) {
    status = script(wargv[2], log);
  } else {
    status = command(n, argv);
  }
  if (log) fclose(log);
  saveRules();
  CloseHandle(lock);
  fflush(stdout);
  return status;
}
