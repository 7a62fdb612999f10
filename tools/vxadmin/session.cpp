// The queue manager as vxadmin reaches it.
#include "session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "vxnames.h"
#include "vxqi.h"

namespace vxadmin {

constexpr char kReplyQueuePrefix[] = "VXAI.REPLY.";

bool isReplyQueue(const std::string &name) { return name.rfind(kReplyQueuePrefix, 0) == 0; }

void notice(const GlobalOptions &options, const std::string &text) {
  if (!options.quiet) std::cerr << "vxadmin: " << text << std::endl;
}

std::string trimmed(const char *text, size_t length) {
  std::string value(text, length);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
  return value;
}

std::string hex(const char *bytes, size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

Bag::Bag(int32_t options) {
  int32_t compCode, reason;
  vxCreateBag(options, &handle_, &compCode, &reason);
  if (compCode != CC_OK)
    throw Outcome{kFailure, "a bag cannot be made: " + vxnames::describeReason(reason)};
}

Bag::~Bag() {
  int32_t compCode, reason;
  vxDeleteBag(&handle_, &compCode, &reason);
}

namespace {

void checkAdded(int32_t compCode, int32_t reason) {
  if (compCode != CC_OK)
    throw Outcome{kFailure, "a request cannot be built: " + vxnames::describeReason(reason)};
}

}  // namespace

void Bag::add(int32_t selector, int32_t value) {
  int32_t compCode, reason;
  vxAddInteger(handle_, selector, value, &compCode, &reason);
  checkAdded(compCode, reason);
}

void Bag::add(int32_t selector, const std::string &value) {
  int32_t compCode, reason;
  vxAddString(handle_, selector, static_cast<int32_t>(value.size()), value.data(), &compCode,
              &reason);
  checkAdded(compCode, reason);
}

namespace {

// The user items of a reply as a JSON object keyed by attribute name, in
// the reply's order; a string list becomes an array.
Json bagToJson(VXHBAG bag) {
  Json object = Json::object();
  int32_t count = 0, compCode, reason;
  vxCountItems(bag, SEL_ANY_USER_SELECTOR, &count, &compCode, &reason);
  for (int32_t i = 0; i < count; ++i) {
    int32_t selector = 0, type = 0;
    vxInquireItemInfo(bag, SEL_ANY_USER_SELECTOR, i, &selector, &type, &compCode, &reason);
    if (selector == PARM_ERROR_PARAMETER) continue;
    std::string key = vxnames::selectorKey(selector);
    const vxnames::Selector *entry = vxnames::findSelector(selector);
    Json value;
    if (type == ITEM_TYPE_INTEGER) {
      int32_t number = 0;
      vxInquireInteger(bag, SEL_ANY_USER_SELECTOR, i, &number, &compCode, &reason);
      const char *name = vxnames::valueName(selector, number);
      value = name ? Json(name) : Json(number);
    } else if (type == ITEM_TYPE_STRING) {
      int32_t length = 0;
      vxInquireString(bag, SEL_ANY_USER_SELECTOR, i, 0, nullptr, &length, nullptr, &compCode,
                      &reason);
      std::string text(static_cast<size_t>(length), '\0');
      vxInquireString(bag, SEL_ANY_USER_SELECTOR, i, length, text.data(), &length, nullptr,
                      &compCode, &reason);
      value = trimmed(text.data(), text.size());
    } else {
      continue;
    }
    if (entry && entry->type == vxnames::ValueType::StringList) {
      if (!object.contains(key)) object[key] = Json::array();
      object[key].push_back(value);
    } else {
      object[key] = value;
    }
  }
  return object;
}

// Prints rows as columns separated by two blanks; the last column is not

}  // namespace

std::string dataDirectoryOf(const GlobalOptions &options, bool *named) {
  if (options.dataGiven && options.data.empty())
    throw Outcome{kFailure, "--data: the name of the data directory is empty"};
  if (named) *named = true;
  if (!options.data.empty()) return options.data;
  const char *fromEnv = std::getenv("VXQM_DATA");
  if (fromEnv && fromEnv[0]) return fromEnv;
  if (named) *named = false;
  return stateDirectory();
}

std::string stateDirectory() {
  const char *state = std::getenv("XDG_STATE_HOME");
  const char *home = std::getenv("HOME");
  if (state && state[0] == '/') return std::string(state) + "/vxai";
  if (home && home[0] == '/') return std::string(home) + "/.local/state/vxai";
  return "";
}

bool isDatabaseUri(const std::string &location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

namespace {

// A URI as it may be shown: without the password of its user part
// (postgresql://user:secret@host/db) or of a password parameter.
std::string shownUri(const std::string &uri) {
  std::string shown = uri;
  const size_t scheme = shown.find("://") + 3;
  const size_t at = shown.find('@', scheme);
  const size_t colon = shown.find(':', scheme);
  if (at != std::string::npos && colon < at && shown.find('/', scheme) > at)
    shown.replace(colon + 1, at - colon - 1, "...");
  for (size_t p = shown.find("password="); p != std::string::npos;
       p = shown.find("password=", p + 1)) {
    if (p > 0 && shown[p - 1] != '?' && shown[p - 1] != '&') continue;
    const size_t end = shown.find('&', p);
    shown.replace(p + 9, (end == std::string::npos ? shown.size() : end) - p - 9, "...");
  }
  return shown;
}

}  // namespace

DataFiles::DataFiles(const std::string &location, const std::string &qmgr) {
  if (!isDatabaseUri(location)) {
    directory = location;
    database = location + "/" + qmgr + ".db";
    pidFile = location + "/" + qmgr + ".server.pid";
    logFile = location + "/" + qmgr + ".server.log";
    return;
  }
  directory = shownUri(location);
  database = directory + " (schema " + qmgr + ")";
  // FNV-1a of the URI: servers of one queue manager name in two databases
  // keep apart.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : location) hash = (hash ^ c) * 1099511628211ull;
  char tag[17];
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(hash));
  const std::string stem = stateDirectory() + "/" + qmgr + "." + tag;
  pidFile = stem + ".server.pid";
  logFile = stem + ".server.log";
}

std::string absolutePath(const std::string &path) {
  char *absolute = realpath(path.c_str(), nullptr);
  if (!absolute) return path;
  std::string result = absolute;
  std::free(absolute);
  return result;
}

namespace {

// The directory a store failure is about: the path itself when it names the
// data directory, else the directory of the file.
std::string directoryOf(const vxqm::admin::StoreFailure &failure) {
  using vxqm::admin::StoreProblem;
  if (failure.problem == StoreProblem::kUnsafeDirectory ||
      failure.problem == StoreProblem::kMissingDirectory ||
      failure.problem == StoreProblem::kNotADirectory)
    return failure.path;
  size_t slash = failure.path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : failure.path.substr(0, slash);
}

// What a person does next about a failure of a database server's store.
std::string nextStepOnServer(const vxqm::admin::StoreFailure &failure) {
  using vxqm::admin::StoreProblem;
  if (failure.reason == RC_Q_MGR_NOT_AVAILABLE)
    return "check that the PostgreSQL server runs and accepts connections there, and the "
           "URI given to --data or VXQM_DATA (user, password, database)";
  if (failure.reason == RC_CONNECTION_BROKEN)
    return "run the command again: it connects anew; if the connection breaks again, check "
           "the server and the network";
  switch (failure.problem) {
    case StoreProblem::kPermission:
      return "the database role needs CONNECT and CREATE on the database, or a schema of its "
             "own named after the queue manager";
    case StoreProblem::kReadOnly:
      return "the server takes no writes (is it a standby?): give --data the primary";
    case StoreProblem::kFull:
      return "the database server's disk is full: make room there";
    case StoreProblem::kBusy:
      return "other sessions held the queue manager's rows: try again";
    case StoreProblem::kDamaged:
      return "the queue manager's tables hold what it did not write: restore them from a "
             "backup";
    default:
      return "the server's log tells more";
  }
}

// What a person does next about a store failure.
std::string nextStep(const vxqm::admin::StoreFailure &failure) {
  using vxqm::admin::StoreProblem;
  if (failure.server) return nextStepOnServer(failure);
  const std::string dir = directoryOf(failure);
  switch (failure.problem) {
    case StoreProblem::kPermission:
      return "check the permissions of " + dir + " and of the queue manager's files in it";
    case StoreProblem::kReadOnly:
      return "make " + dir + " writable (is its file system mounted read-only?)";
    case StoreProblem::kFull:
      return "the disk is full: make room on the file system of " + dir;
    case StoreProblem::kNotADatabase:
      return "the file is not a database: move it away (a new, empty queue manager is then "
             "made) or give --data the directory of the right one";
    case StoreProblem::kDamaged:
      return "the database is damaged: restore it from a backup, or move it away to start an "
             "empty queue manager";
    case StoreProblem::kBusy:
      return "other processes hold the database: try again, or stop them";
    case StoreProblem::kUnsafeDirectory:
      return "use a directory of your own that no one else may write (chmod 700 " + dir +
             "), or give --data another one";
    case StoreProblem::kMissingDirectory:
      return "make its parent first, or check the name given to --data or VXQM_DATA";
    case StoreProblem::kNotADirectory:
      return "give --data a directory";
    case StoreProblem::kOther:
      break;
  }
  return "check " + dir + " and the queue manager's files in it";
}

// The lines that follow the reason line of a store failure: the file, the
// cause and what the store was doing, then the next step.
std::string storeFailureLines(const vxqm::admin::StoreFailure &failure) {
  return "\n" + failure.path + ": " + failure.cause + " (" + failure.action + ")" +
         "\nwhat to do: " + nextStep(failure);
}

}  // namespace

std::string withStoreFailure(const std::string &qmgr, int32_t reason, const std::string &line) {
  if (reason != RC_STORE_ERROR && reason != RC_STORE_FULL && reason != RC_STORE_READ_ONLY &&
      reason != RC_Q_MGR_NOT_AVAILABLE && reason != RC_CONNECTION_BROKEN)
    return line;
  vxqm::admin::StoreFailure failure;
  if (!vxqm::admin::lastStoreFailure(qmgr, &failure) || failure.reason != reason) return line;
  return line + storeFailureLines(failure);
}

namespace {

// A data directory that another user owns or that others may write is
// refused, as the queue manager refuses it: another user could read the
// messages in its files, or replace them.
void checkDataDirectory(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat info;
  std::string problem;
  if (fd < 0 || fstat(fd, &info) != 0)
    problem = std::strerror(errno);
  else if (info.st_uid != geteuid())
    problem = "it belongs to another user";
  else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    problem = "group or others may write it";
  if (fd >= 0) close(fd);
  if (problem.empty()) return;
  vxqm::admin::StoreFailure failure{RC_STORE_ERROR, vxqm::admin::StoreProblem::kUnsafeDirectory,
                                    dir, "checking the data directory", problem};
  throw Outcome{kFailure, "data directory " + dir + ": " + vxnames::describeReason(RC_STORE_ERROR) +
                              storeFailureLines(failure)};
}

}  // namespace

namespace {

// Makes the directory `dir` (mode 0700) when it is missing: one level deep
// only when the user named it, so that a mistyped path is not made whole;
// with its parents when it is the default one.  Refuses one that is not
// the user's alone.  Returns its absolute path.
std::string makeDirectory(const GlobalOptions &options, std::string dir, bool named,
                          const char *what = "data directory") {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (size_t slash = named ? dir.size() : 1; slash <= dir.size(); ++slash) {
    if (slash != dir.size() && dir[slash] != '/') continue;
    std::string part = dir.substr(0, slash);
    if (mkdir(part.c_str(), 0700) == 0) {
      chmod(part.c_str(), 0700);  // the umask may only have taken permissions away
      if (slash == dir.size())
        notice(options, std::string("made the ") + what + " " + absolutePath(dir));
    } else if (errno == ENOENT && named) {
      throw Outcome{kFailure, "data directory " + dir +
                                  ": its parent directory does not exist (only the last level "
                                  "is made: make the parent first, or check the name)"};
    } else if (errno != EEXIST) {
      throw Outcome{kFailure, "data directory " + dir + ": " + std::strerror(errno)};
    }
  }
  struct stat info;
  if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw Outcome{kFailure, "data directory " + dir + ": not a directory"};
  dir = absolutePath(dir);
  checkDataDirectory(dir);
  return dir;
}

}  // namespace

// Hands the data directory to the queue manager as VXQM_DATA, which it
// reads when it is created in this process: before the first connect.
// A PostgreSQL database goes as it is named: the queue manager's store
// makes what it needs there, and the state directory, made here, holds the
// files of a command server.
std::string prepareDataDirectory(const GlobalOptions &options) {
  bool named = false;
  const std::string location = dataDirectoryOf(options, &named);
  if (location.empty())
    throw Outcome{kFailure, "no data directory: give --data DIR or set VXQM_DATA"};
  if (isDatabaseUri(location)) {
    const std::string state = stateDirectory();
    if (state.empty())
      throw Outcome{kFailure, "no state directory for the command server's files: set HOME"};
    makeDirectory(options, state, false, "state directory");
    setenv("VXQM_DATA", location.c_str(), 1);
    return location;
  }
  const std::string dir = makeDirectory(options, location, named);
  setenv("VXQM_DATA", dir.c_str(), 1);
  return dir;
}

// The queue manager's own rule for the name of a queue manager with a data
// directory; checked before a name becomes part of a file name.  The
// characters of object names, and no path: no '/', no '.' first.
void checkQmgrName(const std::string &qmgr) {
  bool valid = !qmgr.empty() && qmgr.size() <= QM_NAME_LENGTH &&
               std::all_of(qmgr.begin(), qmgr.end(), [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '/' || c == '%';
               });
  if (!valid || qmgr[0] == '.' || qmgr.find('/') != std::string::npos)
    throw Outcome{kUsage, "queue manager " + qmgr + ": " +
                              vxnames::describeReason(RC_Q_MGR_NAME_ERROR) +
                              " (a queue manager's name is 1 to 48 of A-Z a-z 0-9 . _ %, and "
                              "not '.' first: it names its files)"};
}

// Whether the database of the queue manager is there.
bool databaseExists(const std::string &database) {
  struct stat info;
  return lstat(database.c_str(), &info) == 0;
}

void sleepFor(int milliseconds) {
  struct timespec interval = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&interval, &interval) != 0 && errno == EINTR) {
  }
}

// The pid written in an open pid file; 0 when it holds none (yet).
pid_t pidIn(int fd) {
  char text[32] = {};
  ssize_t length = pread(fd, text, sizeof text - 1, 0);
  if (length <= 0) return 0;
  char *end = nullptr;
  long pid = std::strtol(text, &end, 10);
  return pid > 0 && pid <= INT_MAX && (*end == '\n' || *end == '\0') ? static_cast<pid_t>(pid) : 0;
}

// The pid file of a command server run by serve or start.  The server holds
// an exclusive flock on it for its whole life and the system drops the lock
// however the process ends: a pid file whose lock nobody holds is stale,

// The pid of the command server that holds the lock of the pid file at
// `path`: 0 when none does (no file, or a stale one), -1 when one does but
// its pid cannot be read.
pid_t lockHolder(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    throw Outcome{kFailure, "pid file " + path + ": " + std::strerror(errno)};
  }
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    close(fd);
    return 0;
  }
  // A server writes its pid right after it takes the lock.
  pid_t pid = 0;
  for (int attempt = 0; attempt < 50 && (pid = pidIn(fd)) == 0; ++attempt) sleepFor(10);
  close(fd);
  return pid == 0 ? -1 : pid;
}

std::string pidText(pid_t pid) { return pid > 0 ? "pid " + std::to_string(pid) : "pid unknown"; }

namespace {

// The number of handles that hold the command queue open for input: a
// command server (of any process) reads it when it is above 0.  0 when the
// queue cannot be inquired.
int32_t commandQueueReaders(VXHCONN hconn) {
  vxOBJDESC od = OD_DEFAULT;
  std::memcpy(od.objectName, kCommandQueue, sizeof kCommandQueue - 1);
  VXHOBJ hobj = 0;
  int32_t compCode, reason;
  VXOPEN(hconn, &od, OPEN_INQUIRE, &hobj, &compCode, &reason);
  if (compCode == CC_FAILED) return 0;
  int32_t selector = ATTR_OPEN_INPUT_COUNT, readers = 0;
  VXINQ(hconn, hobj, 1, &selector, 1, &readers, 0, nullptr, &compCode, &reason);
  if (compCode == CC_FAILED) readers = 0;
  int32_t cc, rc;
  VXCLOSE(hconn, &hobj, CLOSE_NONE, &cc, &rc);
  return readers;
}

// The hint that follows a reason where the user can do something about it.
std::string hintFor(int32_t reason) {
  switch (reason) {
    case RC_Q_NOT_EMPTY:
      return "the queue holds messages: add --purge to delete them with it, or clear it first";
    case RC_OBJECT_NAME_ERROR:
      return "a queue's name is 1 to 48 of A-Z a-z 0-9 . _ / %";
    case RC_GET_INHIBITED:
      return "gets are inhibited: change queue NAME --get allowed";
    case RC_PUT_INHIBITED:
      return "puts are inhibited: change queue NAME --put allowed";
    case RC_Q_FULL:
      return "the queue holds its maximum depth: get messages, or raise --max-depth";
    default:
      return "";
  }
}

}  // namespace

int statusOf(int32_t reason) {
  switch (reason) {
    case RC_UNKNOWN_OBJECT_NAME:
      return kNotFound;
    case RC_NO_MSG_AVAILABLE:
      return kNoMessage;
    // A name that breaks the rule is the user's to correct, as a bad value is.
    case RC_OBJECT_NAME_ERROR:
    case RC_Q_MGR_NAME_ERROR:
      return kUsage;
    default:
      return kFailure;
  }
}

Outcome failure(const std::string &qmgr, const std::string &what, int32_t reason,
                const std::string &detail) {
  std::string line = what + ": " + vxnames::describeReason(reason) + detail;
  std::string hint = hintFor(reason);
  if (!hint.empty()) line += "\nwhat to do: " + hint;
  return Outcome{statusOf(reason), withStoreFailure(qmgr, reason, line)};
}

Session::~Session() {
  if (hconn_ != 0) {
    int32_t compCode, reason;
    VXDISC(&hconn_, &compCode, &reason);
  }
  vxcsStop(server_);
}

VXHCONN Session::connection() {
  if (hconn_ != 0) return hconn_;
  const bool existed = prepare();
  char name[QM_NAME_LENGTH + 1] = {};
  std::strncpy(name, options_.qmgr.c_str(), QM_NAME_LENGTH);
  int32_t compCode, reason;
  VXCONN(name, &hconn_, &compCode, &reason);
  if (compCode == CC_FAILED) {
    hconn_ = 0;
    throw failure(options_.qmgr, "queue manager " + options_.qmgr, reason);
  }
  noteMade(existed);
  return hconn_;
}

void Session::openDirect() {
  if (directOpened_) return;
  const bool existed = prepare();
  std::vector<std::string> names;
  int32_t reason = vxqm::admin::listQueues(options_.qmgr, kCommandQueue, 0, &names);
  if (reason != RC_NONE) throw failure(options_.qmgr, "queue manager " + options_.qmgr, reason);
  noteMade(existed);
  directOpened_ = true;
}

void Session::useCommandServer() {
  if (serverChosen_) return;
  VXHCONN hconn = connection();
  if (commandQueueReaders(hconn) > 0) {
    serverChosen_ = true;
    // Only a server of serve or start has a pid file; any other program's
    // server is used as well, without a pid.
    try {
      serverPid_ = lockHolder(files().pidFile);
    } catch (const Outcome &) {
      serverPid_ = 0;
    }
    return;
  }
  hostCommandServer();
}

void Session::hostCommandServer() {
  connection();
  int32_t reason = vxcsStart(options_.qmgr.c_str(), &server_);
  if (reason != 0)
    throw Outcome{kFailure,
                  "queue manager " + options_.qmgr +
                      ": the command server does not start: " + vxnames::describeReason(reason)};
  serverChosen_ = true;
  serverPid_ = 0;
}

void Session::setLineOptions(const GlobalOptions &line) {
  options_.wait = line.wait;
  options_.waitGiven = line.waitGiven;
  options_.quiet = line.quiet;
}

// Checks the name and makes the data directory, once; returns whether the
// queue manager's database was there before.
bool Session::prepare() {
  if (dataDirectory_.empty()) {
    checkQmgrName(options_.qmgr);
    dataDirectory_ = prepareDataDirectory(options_);
  }
  return databaseExists(files().database);
}

// A queue manager that a command made anew is told, so that a mistyped
// --qmgr is seen at once.
void Session::noteMade(bool existed) {
  if (!existed && !madeNoted_ && databaseExists(files().database)) {
    madeNoted_ = true;
    notice(options_, "made queue manager " + options_.qmgr + " in " + files().directory);
  }
}

std::vector<Json> execute(Session &session, const std::string &what, int32_t command,
                          Bag &request) {
  constexpr int32_t kDefaultWait = 30000;
  const int32_t wait = session.options().waitOr(kDefaultWait);
  Bag options;
  options.add(PARM_WAIT_INTERVAL, wait);
  session.useCommandServer();
  VXHCONN hconn = session.connection();
  std::optional<Bag> replyBag;
  int32_t compCode, reason, count = 0, cc, rc;
  for (;;) {
    replyBag.emplace();
    vxExecute(hconn, command, options.get(), request.get(), replyBag->get(), HOBJ_NONE, HOBJ_NONE,
              &compCode, &reason);
    vxCountItems(replyBag->get(), SEL_NESTED_REPLY_BAG, &count, &cc, &rc);
    // The server of another process stopped since it was seen: nothing was
    // sent, so the command goes to one of this process.
    if (compCode == CC_FAILED && reason == RC_COMMAND_SERVER_NOT_AVAILABLE && count == 0 &&
        !session.hostsServer()) {
      session.hostCommandServer();
      continue;
    }
    break;
  }
  Bag &reply = *replyBag;
  std::vector<Json> replies;
  for (int32_t i = 0; i < count; ++i) {
    VXHBAG nested = BAG_NONE;
    vxInquireBag(reply.get(), SEL_NESTED_REPLY_BAG, i, &nested, &cc, &rc);
    int32_t replyCompCode = CC_OK, replyReason = RC_NONE, parameter = 0;
    vxInquireInteger(nested, SEL_COMP_CODE, ITEM_INDEX_NONE, &replyCompCode, &cc, &rc);
    vxInquireInteger(nested, SEL_REASON, ITEM_INDEX_NONE, &replyReason, &cc, &rc);
    if (replyCompCode == CC_OK) {
      replies.push_back(bagToJson(nested));
      continue;
    }
    vxInquireInteger(nested, PARM_ERROR_PARAMETER, ITEM_INDEX_NONE, &parameter, &cc, &rc);
    throw failure(session.qmgr(), what, replyReason,
                  cc == CC_OK ? " (parameter " + vxnames::selectorKey(parameter) + ")" : "");
  }
  if (compCode == CC_OK) return replies;
  // No reply at all within the wait: the server is slow, stopped or stuck.
  if (reason == RC_NO_MSG_AVAILABLE && count == 0)
    throw Outcome{kFailure, what + ": the command server did not answer within " +
                                std::to_string(wait) +
                                " ms\nwhat to do: give --wait a longer time, or see whether "
                                "a command server runs (vxadmin show qmgr)"};
  throw failure(session.qmgr(), what, reason);
}

}  // namespace vxadmin
