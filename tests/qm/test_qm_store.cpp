// The store contract: every store (memory, SQLite, PostgreSQL) through the same cases,
// one for each promise of store.h.  Then what only a shared store does: two
// SQLite stores on the same files (as two processes would have), owners that
// end or die, what outlives a restart, a database of the first schema, and
// the files a store refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pg.h"
#include "queue_manager.h"
#include "store.h"

namespace vxqm {
namespace {

using Names = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A message whose data is `tag`, with its ids filled with one byte each.
Message message(int32_t priority, const std::string &tag, char idByte = 0, char correlByte = 0) {
  Message m;
  m.descriptor = MD_DEFAULT;
  m.descriptor.priority = priority;
  std::memset(m.descriptor.msgId, idByte, MSG_ID_LENGTH);
  std::memset(m.descriptor.correlId, correlByte, CORREL_ID_LENGTH);
  m.data.assign(tag.begin(), tag.end());
  return m;
}

std::string dataOf(const Found &found) {
  return found.message == nullptr
             ? std::string("<none>")
             : std::string(found.message->data.begin(), found.message->data.end());
}

// The first message a get would take.
std::string first(const Store &store, const std::string &queue, Clock::time_point now) {
  return dataOf(store.findMessage(queue, {}, now));
}

// Every message a browse sees, in its order, their tags separated by blanks.
std::string browse(const Store &store, const std::string &queue, Clock::time_point now) {
  std::string seen;
  Selection selection;
  for (;;) {
    const Found found = store.findMessage(queue, selection, now);
    if (found.message == nullptr) break;
    if (!seen.empty()) seen += ' ';
    seen += dataOf(found);
    selection.after = found.key;
  }
  return seen;
}

QueueDefinition queue(const std::string &name) {
  QueueDefinition definition;
  definition.name = name;
  return definition;
}

Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The stores of the contract suite: how each is made, and where it lives.
struct MemoryStores {
  static constexpr const char *kName = "Memory";
  void setUp() {}
  void tearDown() {}
  std::unique_ptr<Store> open() const { return makeMemoryStore(); }
};

// A fresh directory for each test, with the database and its companion.
struct SqliteStores {
  static constexpr const char *kName = "Sqlite";
  void setUp() {
    char pattern[] = "/tmp/vxqm-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    paths = SqlitePaths{directory + "/QM1.db", directory + "/companion.db"};
  }
  void tearDown() {
    if (!directory.empty()) std::filesystem::remove_all(directory);
  }
  std::unique_ptr<Store> open() const { return makeSqliteStore(paths); }
  std::string directory;
  SqlitePaths paths;
};

// The test server's database (tests/CMakeLists.txt, fixture "postgres"),
// or "" with the failure said.
std::string postgresUri() {
  const char *directory = std::getenv("VX_TEST_POSTGRES_DIR");
  if (directory == nullptr) {
    ADD_FAILURE() << "VX_TEST_POSTGRES_DIR is not set: run under ctest (fixture postgres)";
    return "";
  }
  std::ifstream file(std::string(directory) + "/uri");
  std::string uri;
  if (!std::getline(file, uri)) {
    ADD_FAILURE() << "no PostgreSQL test server: " << directory << "/uri is missing";
  }
  return uri;
}

// A schema of its own for each test (its queue manager's name), dropped
// after it: tests run in parallel on one server.
struct PostgresStores {
  static constexpr const char *kName = "Postgres";
  void setUp() {
    place.uri = postgresUri();
    ASSERT_FALSE(place.uri.empty());
    place.qmName = "store_" + std::to_string(getpid());
  }
  void tearDown() {
    if (place.uri.empty()) return;
    pg::Connection connection(place.uri);
    connection.execute("DROP SCHEMA IF EXISTS " + connection.identifier(place.qmName) + " CASCADE");
  }
  std::unique_ptr<Store> open() const { return makePostgresStore(place); }
  PostgresPlace place;
};

template <typename Stores>
class StoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    stores.setUp();
    store = stores.open();
    store->createQueue(queue("Q"), 0);
  }
  void TearDown() override {
    store.reset();
    stores.tearDown();
  }
  Stores stores;
  std::unique_ptr<Store> store;
  const Clock::time_point now = Clock::now();
};

struct StoreName {
  template <typename Stores>
  static std::string GetName(int) {
    return Stores::kName;
  }
};

using AllStores = ::testing::Types<MemoryStores, SqliteStores, PostgresStores>;
TYPED_TEST_SUITE(StoreContract, AllStores, StoreName);

constexpr Durability kDurable = Durability::kDurable;
constexpr Durability kVolatile = Durability::kVolatile;
constexpr MessageState kAvailable = MessageState::kAvailable;

TYPED_TEST(StoreContract, DefinitionsInNameOrderWithEveryField) {
  Store &store = *this->store;
  QueueDefinition b = queue("B");
  b.queueType = QTYPE_MODEL;
  b.definitionType = DEFTYPE_TEMPORARY_DYNAMIC;
  b.description = "queue b";
  b.defaultPersistence = PERSISTENCE_PERSISTENT;
  b.defaultPriority = 7;
  b.inhibitGet = INHIBIT_INHIBITED;
  b.inhibitPut = INHIBIT_INHIBITED;
  b.maxMsgLength = 1234;
  b.maxDepth = 3;
  store.saveQueue(b);  // a new one
  store.createQueue(queue("A"), 0);
  store.createQueue(queue("a"), 0);
  EXPECT_EQ(store.queueNames(), (Names{"A", "B", "Q", "a"}));
  QueueDefinition found;
  ASSERT_TRUE(store.findQueue("B", &found));
  EXPECT_EQ(found.name, "B");
  EXPECT_EQ(found.queueType, QTYPE_MODEL);
  EXPECT_EQ(found.definitionType, DEFTYPE_TEMPORARY_DYNAMIC);
  EXPECT_EQ(found.description, "queue b");
  EXPECT_EQ(found.defaultPersistence, PERSISTENCE_PERSISTENT);
  EXPECT_EQ(found.defaultPriority, 7);
  EXPECT_EQ(found.inhibitGet, INHIBIT_INHIBITED);
  EXPECT_EQ(found.inhibitPut, INHIBIT_INHIBITED);
  EXPECT_EQ(found.maxMsgLength, 1234);
  EXPECT_EQ(found.maxDepth, 3);
  b.maxDepth = 4;
  b.description = "";
  store.saveQueue(b);  // replaces
  ASSERT_TRUE(store.findQueue("B", &found));
  EXPECT_EQ(found.maxDepth, 4);
  EXPECT_EQ(found.description, "");
  EXPECT_TRUE(store.findQueue("A", nullptr));
  EXPECT_FALSE(store.findQueue("C", &found));
  EXPECT_FALSE(store.findQueue("b", nullptr));
  EXPECT_EQ(store.queueNames(), (Names{"A", "B", "Q", "a"}));
}

TYPED_TEST(StoreContract, AQueueCreatedWithAHandleIsNamedByItAndKeepsItsCreator) {
  Store &store = *this->store;
  const int64_t plain = store.addHandle("Q", OPEN_OUTPUT);
  const int64_t creator = store.addHandle("TEMP", OPEN_INPUT_EXCLUSIVE);
  QueueDefinition temporary = queue("TEMP");
  temporary.definitionType = DEFTYPE_TEMPORARY_DYNAMIC;
  store.createQueue(temporary, creator);
  EXPECT_EQ(store.queueNames(), (Names{"Q", "TEMP"}));
  EXPECT_EQ(store.queuesCreatedBy(creator), (Names{"TEMP"}));
  EXPECT_TRUE(store.queuesCreatedBy(plain).empty());
  EXPECT_EQ(store.openCounts("TEMP").handles, 1);
  temporary.maxDepth = 9;
  store.saveQueue(temporary);
  QueueDefinition found;
  ASSERT_TRUE(store.findQueue("TEMP", &found));
  EXPECT_EQ(found.maxDepth, 9);
  EXPECT_EQ(found.definitionType, DEFTYPE_TEMPORARY_DYNAMIC);
  EXPECT_EQ(store.queuesCreatedBy(creator), (Names{"TEMP"})) << "saveQueue lost the creator";
  store.deleteQueue("TEMP");
  EXPECT_TRUE(store.queuesCreatedBy(creator).empty());
  EXPECT_FALSE(store.handleExists(creator));
  EXPECT_TRUE(store.handleExists(plain));
}

TYPED_TEST(StoreContract, DeleteQueueRemovesItsMessagesAndHandles) {
  Store &store = *this->store;
  store.createQueue(queue("B"), 0);
  store.addMessage("B", message(0, "d"), kDurable, kAvailable, 0);
  store.addMessage("B", message(0, "v"), kVolatile, kAvailable, 0);
  store.addMessage("B", message(0, "u"), kDurable, MessageState::kPutInUnit, 5);
  store.addMessage("Q", message(0, "q"), kDurable, kAvailable, 0);
  const int64_t onB = store.addHandle("B", OPEN_INPUT_SHARED);
  const int64_t onQ = store.addHandle("Q", OPEN_INPUT_SHARED);
  EXPECT_EQ(store.depth("B"), 3);
  store.deleteQueue("B");
  EXPECT_FALSE(store.findQueue("B", nullptr));
  EXPECT_EQ(store.queueNames(), (Names{"Q"}));
  EXPECT_FALSE(store.handleExists(onB));
  EXPECT_TRUE(store.handleExists(onQ));
  store.removeHandle(onB);               // gone with its queue: harmless
  EXPECT_TRUE(store.commit(5).empty());  // its unit's put went with it
  store.createQueue(queue("B"), 0);
  EXPECT_EQ(store.depth("B"), 0);
  EXPECT_EQ(first(store, "B", this->now), "<none>");
  EXPECT_EQ(store.openCounts("B").handles, 0);
  EXPECT_EQ(store.depth("Q"), 1);
  EXPECT_EQ(store.openCounts("Q").handles, 1);
}

TYPED_TEST(StoreContract, HandleNumbersAreNeverGivenAgain) {
  Store &store = *this->store;
  store.createQueue(queue("B"), 0);
  std::vector<int64_t> given;
  given.push_back(store.addHandle("Q", OPEN_OUTPUT));
  given.push_back(store.addHandle("B", OPEN_OUTPUT));
  store.removeHandle(given[1]);
  given.push_back(store.addHandle("Q", OPEN_OUTPUT));
  store.deleteQueue("B");
  given.push_back(store.addHandle("Q", OPEN_OUTPUT));
  store.removeHandle(given[3]);
  given.push_back(store.addHandle("Q", OPEN_OUTPUT));
  for (size_t i = 0; i < given.size(); ++i) {
    EXPECT_NE(given[i], 0);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(given[i], given[j]) << i << " and " << j;
  }
  EXPECT_TRUE(store.handleExists(given[0]));
  EXPECT_FALSE(store.handleExists(given[1]));
  EXPECT_TRUE(store.handleExists(given[2]));
  EXPECT_FALSE(store.handleExists(given[3]));
  EXPECT_TRUE(store.handleExists(given[4]));
  store.removeHandle(given[3]);  // removed already: harmless
  store.removeHandle(given[0]);
  EXPECT_FALSE(store.handleExists(given[0]));
  EXPECT_EQ(store.openCounts("Q").handles, 2);
}

TYPED_TEST(StoreContract, OpenCountsByOptions) {
  Store &store = *this->store;
  store.createQueue(queue("B"), 0);
  OpenCounts counts = store.openCounts("Q");
  EXPECT_EQ(counts.handles, 0);
  EXPECT_EQ(counts.input, 0);
  EXPECT_EQ(counts.output, 0);
  EXPECT_FALSE(counts.exclusiveInput);
  const int64_t shared = store.addHandle("Q", OPEN_INPUT_SHARED | OPEN_BROWSE);
  store.addHandle("Q", OPEN_INPUT_AS_Q_DEF | OPEN_OUTPUT);
  store.addHandle("Q", OPEN_OUTPUT);
  store.addHandle("Q", OPEN_BROWSE);
  store.addHandle("B", OPEN_INPUT_EXCLUSIVE | OPEN_OUTPUT);
  counts = store.openCounts("Q");
  EXPECT_EQ(counts.handles, 4);
  EXPECT_EQ(counts.input, 2);
  EXPECT_EQ(counts.output, 2);
  EXPECT_FALSE(counts.exclusiveInput);
  counts = store.openCounts("B");
  EXPECT_EQ(counts.handles, 1);
  EXPECT_EQ(counts.input, 1);
  EXPECT_EQ(counts.output, 1);
  EXPECT_TRUE(counts.exclusiveInput);
  store.removeHandle(shared);
  const int64_t exclusive = store.addHandle("Q", OPEN_INPUT_EXCLUSIVE);
  counts = store.openCounts("Q");
  EXPECT_EQ(counts.handles, 4);
  EXPECT_EQ(counts.input, 2);
  EXPECT_TRUE(counts.exclusiveInput);
  store.removeHandle(exclusive);
  EXPECT_FALSE(store.openCounts("Q").exclusiveInput);
  EXPECT_EQ(store.openCounts("NONE").handles, 0);
}

TYPED_TEST(StoreContract, DeliveryOrderIsPriorityThenPutAcrossDurabilities) {
  Store &store = *this->store;
  store.addMessage("Q", message(1, "1d"), kDurable, kAvailable, 0);
  store.addMessage("Q", message(5, "5v"), kVolatile, kAvailable, 0);
  store.addMessage("Q", message(1, "1v"), kVolatile, kAvailable, 0);
  store.addMessage("Q", message(9, "9d"), kDurable, kAvailable, 0);
  store.addMessage("Q", message(5, "5d"), kDurable, kAvailable, 0);
  store.addMessage("Q", message(0, "0v"), kVolatile, kAvailable, 0);
  store.addMessage("Q", message(1, "1d2"), kDurable, kAvailable, 0);
  EXPECT_EQ(browse(store, "Q", this->now), "9d 5v 5d 1d 1v 1d2 0v");
  EXPECT_EQ(store.depth("Q"), 7);
  // Keys: unique, and one put later has a higher sequence.
  const MessageKey a = store.addMessage("Q", message(3, "a"), kVolatile, kAvailable, 0);
  const MessageKey b = store.addMessage("Q", message(3, "b"), kDurable, kAvailable, 0);
  const MessageKey c = store.addMessage("Q", message(3, "c"), kVolatile, kAvailable, 0);
  EXPECT_EQ(a.priority, 3);
  EXPECT_LT(a.sequence, b.sequence);
  EXPECT_LT(b.sequence, c.sequence);
  EXPECT_TRUE(a < b && b < c);
  const Found found = store.findMessage("Q", {}, this->now);
  EXPECT_EQ(dataOf(found), "9d");
  EXPECT_EQ(found.key.priority, 9);
  EXPECT_EQ(found.nextVisible, Clock::time_point::max());
}

TYPED_TEST(StoreContract, ABrowseCursorSeesOnlyLaterMessages) {
  Store &store = *this->store;
  store.addMessage("Q", message(5, "5"), kDurable, kAvailable, 0);
  const MessageKey middle = store.addMessage("Q", message(3, "3"), kVolatile, kAvailable, 0);
  store.addMessage("Q", message(1, "1"), kDurable, kAvailable, 0);
  Selection selection;
  selection.after = middle;
  EXPECT_EQ(dataOf(store.findMessage("Q", selection, this->now)), "1");
  // Put after the cursor was taken: seen when after it in delivery order.
  store.addMessage("Q", message(3, "3later"), kDurable, kAvailable, 0);
  store.addMessage("Q", message(9, "9later"), kVolatile, kAvailable, 0);
  const Found next = store.findMessage("Q", selection, this->now);
  EXPECT_EQ(dataOf(next), "3later");
  selection.after = next.key;
  EXPECT_EQ(dataOf(store.findMessage("Q", selection, this->now)), "1");
  // The cursor's own message gone: the browse goes on after it.
  EXPECT_TRUE(store.removeMessage("Q", middle));
  selection.after = middle;
  EXPECT_EQ(dataOf(store.findMessage("Q", selection, this->now)), "3later");
  EXPECT_EQ(browse(store, "Q", this->now), "9later 5 3later 1");
}

TYPED_TEST(StoreContract, SelectionByMessageIdAndCorrelationId) {
  Store &store = *this->store;
  store.addMessage("Q", message(0, "ax", 'a', 'x'), kDurable, kAvailable, 0);
  store.addMessage("Q", message(1, "by", 'b', 'y'), kVolatile, kAvailable, 0);
  store.addMessage("Q", message(0, "bx", 'b', 'x'), kVolatile, kAvailable, 0);
  const std::string x(CORREL_ID_LENGTH, 'x');
  const std::string z(CORREL_ID_LENGTH, 'z');
  const std::string b(MSG_ID_LENGTH, 'b');
  Selection selection;
  selection.correlId = x.data();
  const Found byCorrelId = store.findMessage("Q", selection, this->now);
  EXPECT_EQ(dataOf(byCorrelId), "ax");
  selection.after = byCorrelId.key;
  EXPECT_EQ(dataOf(store.findMessage("Q", selection, this->now)), "bx");
  selection.after.reset();
  selection.msgId = b.data();
  EXPECT_EQ(dataOf(store.findMessage("Q", selection, this->now)), "bx");
  selection.correlId = nullptr;
  EXPECT_EQ(dataOf(store.findMessage("Q", selection, this->now)), "by");
  selection.correlId = z.data();
  EXPECT_EQ(dataOf(store.findMessage("Q", selection, this->now)), "<none>");
  // Only the bytes of the ids count, the whole of them.
  std::string almost(MSG_ID_LENGTH, 'b');
  almost.back() = 'c';
  selection.correlId = nullptr;
  selection.msgId = almost.data();
  EXPECT_EQ(dataOf(store.findMessage("Q", selection, this->now)), "<none>");
}

TYPED_TEST(StoreContract, TheFoundMessageStaysReadableAfterItsRemovalUntilTheNextCall) {
  Store &store = *this->store;
  for (const Durability durability : {kDurable, kVolatile}) {
    Message put = message(4, "removed");
    put.descriptor.encoding = 1234;
    store.addMessage("Q", std::move(put), durability, kAvailable, 0);
    store.addMessage("Q", message(2, "taken"), durability, kAvailable, 0);
    const Found removed = store.findMessage("Q", {}, this->now);
    ASSERT_NE(removed.message, nullptr);
    EXPECT_TRUE(store.removeMessage("Q", removed.key));
    EXPECT_EQ(dataOf(removed), "removed");
    EXPECT_EQ(removed.message->descriptor.encoding, 1234);
    const Found taken = store.findMessage("Q", {}, this->now);
    ASSERT_NE(taken.message, nullptr);
    EXPECT_TRUE(store.takeInUnit("Q", taken.key, 3));
    EXPECT_EQ(dataOf(taken), "taken");
    EXPECT_EQ(taken.message->descriptor.priority, 2);
    EXPECT_EQ(store.commit(3), Names{});
    EXPECT_EQ(store.depth("Q"), 0);
  }
}

TYPED_TEST(StoreContract, RemoveAndTakeSayFalseForAMessageNoLongerAvailable) {
  Store &store = *this->store;
  const MessageKey removed = store.addMessage("Q", message(1, "r"), kDurable, kAvailable, 0);
  const MessageKey taken = store.addMessage("Q", message(1, "t"), kVolatile, kAvailable, 0);
  const MessageKey put =
      store.addMessage("Q", message(1, "p"), kDurable, MessageState::kPutInUnit, 2);
  const MessageKey held =
      store.addMessage("Q", message(1, "h"), kVolatile, MessageState::kPutInUnit, 3);
  EXPECT_TRUE(store.removeMessage("Q", removed));
  EXPECT_FALSE(store.removeMessage("Q", removed));
  EXPECT_FALSE(store.takeInUnit("Q", removed, 1));
  EXPECT_TRUE(store.takeInUnit("Q", taken, 1));
  EXPECT_FALSE(store.takeInUnit("Q", taken, 1));
  EXPECT_FALSE(store.takeInUnit("Q", taken, 2));
  EXPECT_FALSE(store.removeMessage("Q", taken));
  EXPECT_FALSE(store.removeMessage("Q", put));
  EXPECT_FALSE(store.takeInUnit("Q", put, 1));
  EXPECT_FALSE(store.removeMessage("Q", held));
  EXPECT_EQ(store.depth("Q"), 3);
  // Nothing of the refused calls stuck to the units.
  EXPECT_EQ(store.backout(1), (Names{"Q"}));
  EXPECT_EQ(store.commit(2), (Names{"Q"}));
  EXPECT_EQ(browse(store, "Q", this->now), "t p");
  EXPECT_EQ(store.findMessage("Q", {}, this->now).message->descriptor.backoutCount, 1);
}

TYPED_TEST(StoreContract, ATakeTakesWhatFitsAndLeavesALongerMessageInItsPlace) {
  Store &store = *this->store;
  store.addMessage("Q", message(5, "longer"), kDurable, kAvailable, 0);
  store.addMessage("Q", message(1, "one", 'a', 'x'), kVolatile, kAvailable, 0);
  store.addMessage("Q", message(1, "two", 'b', 'x'), kDurable, kAvailable, 0);
  Found found = store.takeMessage("Q", {}, this->now, 0, 5);
  EXPECT_EQ(dataOf(found), "longer");
  EXPECT_FALSE(found.taken);
  EXPECT_EQ(browse(store, "Q", this->now), "longer one two");
  found = store.takeMessage("Q", {}, this->now, 0, 6);
  EXPECT_EQ(dataOf(found), "longer");
  EXPECT_TRUE(found.taken);
  EXPECT_EQ(found.key.priority, 5);
  const std::string b(MSG_ID_LENGTH, 'b');
  Selection selection;
  selection.msgId = b.data();
  found = store.takeMessage("Q", selection, this->now, 4, 100);
  EXPECT_EQ(dataOf(found), "two");
  EXPECT_TRUE(found.taken);
  EXPECT_EQ(browse(store, "Q", this->now), "one");
  EXPECT_EQ(store.depth("Q"), 2);
  EXPECT_EQ(store.backout(4), (Names{"Q"}));
  EXPECT_EQ(browse(store, "Q", this->now), "one two");
  found = store.takeMessage("Q", selection, this->now, 0, 100);
  EXPECT_TRUE(found.taken);
  EXPECT_EQ(found.message->descriptor.backoutCount, 1);
  Message delayed = message(0, "delayed");
  delayed.visibleFrom = this->now + seconds(30);
  store.addMessage("Q", std::move(delayed), kVolatile, kAvailable, 0);
  Message expired = message(9, "expired");
  expired.expiresAt = this->now - seconds(1);
  store.addMessage("Q", std::move(expired), kDurable, kAvailable, 0);
  EXPECT_EQ(store.depth("Q"), 3);
  EXPECT_EQ(dataOf(store.takeMessage("Q", {}, this->now, 0, 100)), "one");
  EXPECT_EQ(store.depth("Q"), 1) << "the expired message was not discarded";
  found = store.takeMessage("Q", {}, this->now, 0, 100);
  EXPECT_EQ(found.message, nullptr);
  EXPECT_FALSE(found.taken);
  EXPECT_LT(std::chrono::abs(found.nextVisible - (this->now + seconds(30))), milliseconds(5));
  EXPECT_EQ(store.depth("Q"), 1);
}

TYPED_TEST(StoreContract, AnAddWithinTheMaximumDepthCountsWhatIsNotExpired) {
  Store &store = *this->store;
  Message expiring = message(0, "expiring");
  expiring.expiresAt = this->now + seconds(1);
  store.addMessage("Q", std::move(expiring), kDurable, kAvailable, 0);
  store.addMessage("Q", message(0, "held"), kVolatile, MessageState::kPutInUnit, 1);
  EXPECT_FALSE(
      store.addMessageWithin("Q", message(0, "full"), kDurable, kAvailable, 0, 2, this->now));
  EXPECT_EQ(store.depth("Q"), 2);
  const std::optional<MessageKey> added = store.addMessageWithin(
      "Q", message(4, "room"), kVolatile, kAvailable, 0, 2, this->now + seconds(2));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->priority, 4);
  EXPECT_EQ(store.depth("Q"), 2) << "the expired message was not discarded";
  EXPECT_EQ(browse(store, "Q", this->now + seconds(2)), "room");
  const Found found = store.findMessage("Q", {}, this->now + seconds(2));
  EXPECT_EQ(found.key, *added);
  EXPECT_TRUE(store.addMessageWithin("Q", message(0, "durable"), kDurable, MessageState::kPutInUnit,
                                     1, 3, this->now));
  EXPECT_EQ(store.commit(1), (Names{"Q"}));
  EXPECT_EQ(browse(store, "Q", this->now + seconds(2)), "room held durable");
}

TYPED_TEST(StoreContract, UnitsOfWorkCommitAndBackOut) {
  Store &store = *this->store;
  store.addMessage("Q", message(1, "put7"), kDurable, MessageState::kPutInUnit, 7);
  const MessageKey got = store.addMessage("Q", message(2, "got7"), kVolatile, kAvailable, 0);
  EXPECT_TRUE(store.takeInUnit("Q", got, 7));
  EXPECT_EQ(first(store, "Q", this->now), "<none>");
  EXPECT_EQ(store.depth("Q"), 2);
  EXPECT_EQ(store.backout(7), (Names{"Q"}));
  EXPECT_EQ(store.depth("Q"), 1);
  const Found restored = store.findMessage("Q", {}, this->now);
  ASSERT_NE(restored.message, nullptr);
  EXPECT_EQ(dataOf(restored), "got7");
  EXPECT_EQ(restored.message->descriptor.backoutCount, 1);
  EXPECT_TRUE(store.takeInUnit("Q", restored.key, 8));
  store.addMessage("Q", message(3, "put8"), kVolatile, MessageState::kPutInUnit, 8);
  EXPECT_EQ(store.commit(8), (Names{"Q"}));
  EXPECT_EQ(store.depth("Q"), 1);
  EXPECT_EQ(browse(store, "Q", this->now), "put8");
  EXPECT_EQ(store.findMessage("Q", {}, this->now).message->descriptor.backoutCount, 0);
  EXPECT_TRUE(store.commit(99).empty());  // an unknown unit
  EXPECT_TRUE(store.backout(99).empty());
  EXPECT_TRUE(store.commit(8).empty());  // ended already
}

TYPED_TEST(StoreContract, UnitsNameTheQueuesOnWhichMessagesBecameAvailable) {
  Store &store = *this->store;
  store.createQueue(queue("R"), 0);
  store.createQueue(queue("S"), 0);
  const MessageKey onS = store.addMessage("S", message(0, "s"), kDurable, kAvailable, 0);
  // Commit: the queues of its puts, not of its gets.
  store.addMessage("R", message(0, "r1"), kDurable, MessageState::kPutInUnit, 1);
  store.addMessage("Q", message(0, "q1"), kVolatile, MessageState::kPutInUnit, 1);
  store.addMessage("R", message(0, "r2"), kVolatile, MessageState::kPutInUnit, 1);
  EXPECT_TRUE(store.takeInUnit("S", onS, 1));
  EXPECT_EQ(sorted(store.commit(1)), (Names{"Q", "R"}));
  EXPECT_EQ(browse(store, "R", this->now), "r1 r2");
  EXPECT_EQ(store.depth("S"), 0);
  // Backout: the queues of its gets, not of its puts.
  const MessageKey onR = store.addMessage("R", message(0, "r3"), kDurable, kAvailable, 0);
  EXPECT_TRUE(store.takeInUnit("R", onR, 2));
  store.addMessage("S", message(0, "s2"), kDurable, MessageState::kPutInUnit, 2);
  EXPECT_EQ(store.backout(2), (Names{"R"}));
  EXPECT_EQ(store.depth("S"), 0);
  // A unit of puts only, backed out; of gets only, committed.
  store.addMessage("S", message(0, "s3"), kVolatile, MessageState::kPutInUnit, 3);
  EXPECT_TRUE(store.backout(3).empty());
  const Found r = store.findMessage("R", {}, this->now);
  EXPECT_TRUE(store.takeInUnit("R", r.key, 4));
  EXPECT_TRUE(store.commit(4).empty());
  EXPECT_EQ(browse(store, "R", this->now), "r2 r3");
}

TYPED_TEST(StoreContract, EveryBackoutCountsOneMore) {
  Store &store = *this->store;
  store.addMessage("Q", message(0, "m"), kDurable, kAvailable, 0);
  for (int32_t count = 1; count <= 3; ++count) {
    const Found found = store.findMessage("Q", {}, this->now);
    ASSERT_NE(found.message, nullptr);
    EXPECT_TRUE(store.takeInUnit("Q", found.key, static_cast<uint64_t>(count)));
    EXPECT_EQ(store.backout(static_cast<uint64_t>(count)), (Names{"Q"}));
    EXPECT_EQ(store.findMessage("Q", {}, this->now).message->descriptor.backoutCount, count);
  }
}

TYPED_TEST(StoreContract, AUnitWhoseQueueWasDeletedSkipsItsMessages) {
  Store &store = *this->store;
  store.createQueue(queue("B"), 0);
  const MessageKey got = store.addMessage("B", message(0, "g"), kDurable, kAvailable, 0);
  EXPECT_TRUE(store.takeInUnit("B", got, 9));
  store.addMessage("B", message(4, "p"), kVolatile, MessageState::kPutInUnit, 9);
  store.addMessage("Q", message(4, "q"), kDurable, MessageState::kPutInUnit, 9);
  store.deleteQueue("B");
  EXPECT_EQ(store.commit(9), (Names{"Q"}));
  store.createQueue(queue("B"), 0);  // a queue of the same name: nothing comes back to it
  EXPECT_EQ(store.depth("B"), 0);
  EXPECT_EQ(store.depth("Q"), 1);
}

TYPED_TEST(StoreContract, ExpiredMessagesAreSkippedAndDiscardedButNotThoseGotInAUnit) {
  Store &store = *this->store;
  const Clock::time_point now = this->now;
  Message expiring = message(5, "e5");
  expiring.expiresAt = now + seconds(1);
  store.addMessage("Q", std::move(expiring), kDurable, kAvailable, 0);
  Message volatileExpiring = message(4, "e4");
  volatileExpiring.expiresAt = now + seconds(1);
  store.addMessage("Q", std::move(volatileExpiring), kVolatile, kAvailable, 0);
  Message gotExpiring = message(3, "e3");
  gotExpiring.expiresAt = now + seconds(1);
  const MessageKey got = store.addMessage("Q", std::move(gotExpiring), kDurable, kAvailable, 0);
  Message lasting = message(1, "l1");
  lasting.expiresAt = now + seconds(60);
  store.addMessage("Q", std::move(lasting), kDurable, kAvailable, 0);
  store.addMessage("Q", message(0, "l0"), kVolatile, kAvailable, 0);
  EXPECT_EQ(browse(store, "Q", now), "e5 e4 e3 l1 l0");
  EXPECT_TRUE(store.takeInUnit("Q", got, 1));
  const Clock::time_point later = now + seconds(2);
  EXPECT_EQ(browse(store, "Q", later), "l1 l0");
  EXPECT_EQ(store.depth("Q"), 5);
  EXPECT_EQ(store.discardExpired("Q", now), 0);
  EXPECT_EQ(store.discardExpired("Q", later), 2);
  EXPECT_EQ(store.depth("Q"), 3);
  EXPECT_EQ(store.discardExpired("Q", later), 0);
  // Backed out, it is available again, and expired: skipped, then discarded.
  EXPECT_EQ(store.backout(1), (Names{"Q"}));
  EXPECT_EQ(browse(store, "Q", later), "l1 l0");
  EXPECT_EQ(browse(store, "Q", now), "e3 l1 l0");
  EXPECT_EQ(store.discardExpired("Q", later), 1);
  EXPECT_EQ(store.depth("Q"), 2);
  EXPECT_EQ(store.discardExpired("Q", now + seconds(61)), 1);
  EXPECT_EQ(browse(store, "Q", later), "l0");
}

TYPED_TEST(StoreContract, DelayedMessagesSayWhenTheyBecomeVisible) {
  Store &store = *this->store;
  const Clock::time_point now = this->now;
  Message soon = message(1, "soon", 'a');
  soon.visibleFrom = now + milliseconds(500);
  store.addMessage("Q", std::move(soon), kVolatile, kAvailable, 0);
  Message sooner = message(9, "sooner", 'b');
  sooner.visibleFrom = now + milliseconds(300);
  store.addMessage("Q", std::move(sooner), kDurable, kAvailable, 0);
  Message held = message(9, "held", 'a');
  held.visibleFrom = now + milliseconds(100);
  store.addMessage("Q", std::move(held), kDurable, MessageState::kPutInUnit, 7);
  // Stored to the millisecond (the SQLite store keeps wall-clock times).
  auto near = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::abs(a - b) < milliseconds(5);
  };
  Found found = store.findMessage("Q", {}, now);
  EXPECT_EQ(found.message, nullptr);
  EXPECT_TRUE(near(found.nextVisible, now + milliseconds(300)));
  // Only the matching ones count.
  const std::string a(MSG_ID_LENGTH, 'a');
  Selection selection;
  selection.msgId = a.data();
  found = store.findMessage("Q", selection, now);
  EXPECT_EQ(found.message, nullptr);
  EXPECT_TRUE(near(found.nextVisible, now + milliseconds(500)));
  const std::string c(MSG_ID_LENGTH, 'c');
  selection.msgId = c.data();
  EXPECT_EQ(store.findMessage("Q", selection, now).nextVisible, Clock::time_point::max());
  EXPECT_EQ(store.depth("Q"), 3);
  EXPECT_EQ(dataOf(store.findMessage("Q", {}, now + milliseconds(400))), "sooner");
  EXPECT_EQ(browse(store, "Q", now + seconds(1)), "sooner soon");
  EXPECT_EQ(store.commit(7), (Names{"Q"}));
  EXPECT_EQ(browse(store, "Q", now + seconds(1)), "sooner held soon");
  EXPECT_EQ(browse(store, "Q", now + milliseconds(200)), "held");
}

TYPED_TEST(StoreContract, ClearQueueRemovesEveryMessageOfTheQueueOnly) {
  Store &store = *this->store;
  store.createQueue(queue("R"), 0);
  store.addMessage("Q", message(0, "a"), kDurable, kAvailable, 0);
  store.addMessage("Q", message(0, "b"), kVolatile, kAvailable, 0);
  store.addMessage("Q", message(0, "h"), kDurable, MessageState::kPutInUnit, 2);
  store.addMessage("Q", message(0, "p"), kVolatile, MessageState::kPutInUnit, 1);
  store.addMessage("R", message(0, "r"), kDurable, kAvailable, 0);
  const int64_t handle = store.addHandle("Q", OPEN_INPUT_SHARED);
  EXPECT_EQ(store.depth("Q"), 4);
  store.clearQueue("Q");
  EXPECT_EQ(store.depth("Q"), 0);
  EXPECT_EQ(first(store, "Q", this->now), "<none>");
  EXPECT_TRUE(store.commit(2).empty());
  EXPECT_TRUE(store.commit(1).empty());
  EXPECT_EQ(store.depth("Q"), 0);
  EXPECT_EQ(store.depth("R"), 1);
  EXPECT_TRUE(store.handleExists(handle));
  store.addMessage("Q", message(0, "after"), kDurable, kAvailable, 0);
  EXPECT_EQ(store.depth("Q"), 1);
}

TYPED_TEST(StoreContract, DepthCountsEveryState) {
  Store &store = *this->store;
  const Clock::time_point now = this->now;
  EXPECT_EQ(store.depth("Q"), 0);
  store.addMessage("Q", message(0, "available"), kDurable, kAvailable, 0);
  Message delayed = message(0, "delayed");
  delayed.visibleFrom = now + seconds(60);
  store.addMessage("Q", std::move(delayed), kVolatile, kAvailable, 0);
  Message expired = message(0, "expired");
  expired.expiresAt = now - seconds(1);
  store.addMessage("Q", std::move(expired), kDurable, kAvailable, 0);
  store.addMessage("Q", message(0, "held"), kVolatile, MessageState::kPutInUnit, 2);
  store.addMessage("Q", message(0, "put"), kDurable, MessageState::kPutInUnit, 1);
  const MessageKey got = store.addMessage("Q", message(0, "got"), kVolatile, kAvailable, 0);
  EXPECT_TRUE(store.takeInUnit("Q", got, 1));
  EXPECT_EQ(store.depth("Q"), 6);
  EXPECT_EQ(browse(store, "Q", now), "available");
  EXPECT_EQ(store.commit(1), (Names{"Q"}));
  EXPECT_EQ(store.depth("Q"), 5);
  EXPECT_EQ(store.discardExpired("Q", now), 1);
  EXPECT_EQ(store.depth("Q"), 4);
}

TYPED_TEST(StoreContract, AStepThatIsKeptKeepsEverythingInIt) {
  Store &store = *this->store;
  const MessageKey old = store.addMessage("Q", message(0, "old"), kDurable, kAvailable, 0);
  store.beginStep();
  store.createQueue(queue("R"), 0);
  const int64_t handle = store.addHandle("R", OPEN_OUTPUT);
  store.addMessage("R", message(0, "r"), kVolatile, kAvailable, 0);
  EXPECT_TRUE(store.removeMessage("Q", old));
  store.endStep(true);
  EXPECT_EQ(store.queueNames(), (Names{"Q", "R"}));
  EXPECT_TRUE(store.handleExists(handle));
  EXPECT_EQ(browse(store, "R", this->now), "r");
  EXPECT_EQ(store.depth("Q"), 0);
}

TYPED_TEST(StoreContract, AStepThatIsNotKeptUndoesEverythingInIt) {
  Store &store = *this->store;
  store.createQueue(queue("B"), 0);
  const int64_t kept = store.addHandle("B", OPEN_INPUT_SHARED);
  const MessageKey removed = store.addMessage("Q", message(5, "removed"), kDurable, kAvailable, 0);
  const MessageKey taken = store.addMessage("Q", message(4, "taken"), kVolatile, kAvailable, 0);
  store.addMessage("Q", message(3, "held"), kDurable, MessageState::kPutInUnit, 3);
  store.addMessage("Q", message(2, "put"), kVolatile, MessageState::kPutInUnit, 1);
  store.addMessage("B", message(0, "b"), kDurable, kAvailable, 0);

  store.beginStep();
  QueueDefinition changed = queue("Q");
  changed.maxDepth = 1;
  store.saveQueue(changed);
  store.createQueue(queue("R"), 0);
  const int64_t added = store.addHandle("R", OPEN_OUTPUT);
  store.removeHandle(kept);
  store.addMessage("R", message(0, "r"), kDurable, kAvailable, 0);
  store.addMessage("Q", message(9, "new"), kVolatile, kAvailable, 0);
  EXPECT_TRUE(store.removeMessage("Q", removed));
  EXPECT_TRUE(store.takeInUnit("Q", taken, 2));
  EXPECT_EQ(store.commit(3), (Names{"Q"}));
  EXPECT_EQ(store.commit(1), (Names{"Q"}));
  store.deleteQueue("B");
  store.endStep(false);

  QueueDefinition found;
  ASSERT_TRUE(store.findQueue("Q", &found));
  EXPECT_EQ(found.maxDepth, queue("Q").maxDepth);
  EXPECT_EQ(store.queueNames(), (Names{"B", "Q"}));
  EXPECT_FALSE(store.handleExists(added));
  EXPECT_TRUE(store.handleExists(kept));
  EXPECT_EQ(store.depth("Q"), 4);
  EXPECT_EQ(store.depth("B"), 1);
  EXPECT_EQ(browse(store, "Q", this->now), "removed taken");
  // The unit is as it was: its put still waits for it, the get never happened.
  EXPECT_TRUE(store.backout(2).empty());
  EXPECT_EQ(store.commit(3), (Names{"Q"}));
  EXPECT_EQ(store.commit(1), (Names{"Q"}));
  EXPECT_EQ(browse(store, "Q", this->now), "removed taken held put");
}

TYPED_TEST(StoreContract, AStepWithinAStepIsPartOfIt) {
  Store &store = *this->store;
  for (const bool innerKept : {true, false}) {
    SCOPED_TRACE(innerKept ? "outer step not kept" : "inner step not kept");
    store.beginStep();
    store.addMessage("Q", message(1, "outer"), kDurable, kAvailable, 0);
    store.beginStep();
    store.addMessage("Q", message(2, "inner"), kVolatile, kAvailable, 0);
    store.endStep(innerKept);
    store.addMessage("Q", message(3, "after inner"), kDurable, kAvailable, 0);
    store.endStep(!innerKept);
    EXPECT_EQ(store.depth("Q"), 0);
    EXPECT_EQ(first(store, "Q", this->now), "<none>");
  }
  store.beginStep();
  store.beginStep();
  store.addMessage("Q", message(3, "kept"), kDurable, kAvailable, 0);
  store.endStep(true);
  store.endStep(true);
  EXPECT_EQ(browse(store, "Q", this->now), "kept");
  // A step after an undone one starts clean.
  store.beginStep();
  store.addMessage("Q", message(0, "next"), kVolatile, kAvailable, 0);
  store.endStep(true);
  EXPECT_EQ(browse(store, "Q", this->now), "kept next");
}

TYPED_TEST(StoreContract, ASingleStoreHasNoOtherOwners) {
  Store &store = *this->store;
  store.addHandle("Q", OPEN_INPUT_SHARED);
  store.addMessage("Q", message(0, "p"), kDurable, MessageState::kPutInUnit, 1);
  store.addMessage("Q", message(0, "u"), kVolatile, MessageState::kPutInUnit, 2);
  EXPECT_TRUE(store.owners().empty());
}

// ---------------------------------------------------------------------------
// What only a shared store does: SQLite stores on the same files.

class SharedSqliteStore : public ::testing::Test {
 protected:
  void SetUp() override { stores.setUp(); }
  void TearDown() override { stores.tearDown(); }
  std::unique_ptr<Store> open() const { return stores.open(); }
  const SqlitePaths &paths() const { return stores.paths; }
  const std::string &directory() const { return stores.directory; }
  std::string ownersDirectory() const { return paths().database + ".owners"; }
  // A restart of the machine: the companion, on storage in memory, is gone.
  void removeCompanion() const {
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(paths().companion + suffix);
    }
  }
  SqliteStores stores;
  const Clock::time_point now = Clock::now();
};

int32_t reasonOfOpening(const SqlitePaths &paths) {
  try {
    makeSqliteStore(paths);
  } catch (const Failure &failure) {
    return failure.reason;
  }
  return 0;
}

TEST_F(SharedSqliteStore, TwoStoresSeeEachOthersDefinitionsMessagesAndHandles) {
  auto one = open();
  auto other = open();
  one->createQueue(queue("Q"), 0);
  QueueDefinition r = queue("R");
  r.maxDepth = 77;
  other->saveQueue(r);
  EXPECT_EQ(one->queueNames(), (Names{"Q", "R"}));
  QueueDefinition found;
  ASSERT_TRUE(one->findQueue("R", &found));
  EXPECT_EQ(found.maxDepth, 77);
  // Messages of both durabilities.
  one->addMessage("R", message(1, "d"), kDurable, kAvailable, 0);
  one->addMessage("R", message(2, "v"), kVolatile, kAvailable, 0);
  EXPECT_EQ(other->depth("R"), 2);
  EXPECT_EQ(browse(*other, "R", now), "v d");
  // Handles and open counts, with numbers unique between them.
  const int64_t exclusive = one->addHandle("R", OPEN_INPUT_EXCLUSIVE);
  const int64_t output = other->addHandle("R", OPEN_OUTPUT);
  EXPECT_NE(exclusive, output);
  EXPECT_TRUE(other->handleExists(exclusive));
  EXPECT_TRUE(one->handleExists(output));
  for (Store *store : {one.get(), other.get()}) {
    const OpenCounts counts = store->openCounts("R");
    EXPECT_EQ(counts.handles, 2);
    EXPECT_EQ(counts.input, 1);
    EXPECT_EQ(counts.output, 1);
    EXPECT_TRUE(counts.exclusiveInput);
  }
  // A temporary queue with its creator.
  const int64_t creator = other->addHandle("TEMP", OPEN_INPUT_SHARED);
  QueueDefinition temporary = queue("TEMP");
  temporary.definitionType = DEFTYPE_TEMPORARY_DYNAMIC;
  other->createQueue(temporary, creator);
  EXPECT_EQ(one->queueNames(), (Names{"Q", "R", "TEMP"}));
  EXPECT_EQ(one->queuesCreatedBy(creator), (Names{"TEMP"}));
  one->addMessage("TEMP", message(0, "t"), kVolatile, kAvailable, 0);
  EXPECT_EQ(first(*other, "TEMP", now), "t");
  one->deleteQueue("R");
  EXPECT_FALSE(other->findQueue("R", nullptr));
  EXPECT_FALSE(other->handleExists(output));
  EXPECT_EQ(other->openCounts("R").handles, 0);
}

TEST_F(SharedSqliteStore, APutLaterByAnyStoreComesLater) {
  auto one = open();
  auto other = open();
  one->createQueue(queue("Q"), 0);
  const MessageKey a = one->addMessage("Q", message(0, "a"), kDurable, kAvailable, 0);
  const MessageKey b = other->addMessage("Q", message(0, "b"), kVolatile, kAvailable, 0);
  const MessageKey c = one->addMessage("Q", message(0, "c"), kVolatile, kAvailable, 0);
  const MessageKey d = other->addMessage("Q", message(0, "d"), kDurable, kAvailable, 0);
  EXPECT_TRUE(a < b && b < c && c < d);
  EXPECT_EQ(browse(*one, "Q", now), "a b c d");
  EXPECT_EQ(browse(*other, "Q", now), "a b c d");
}

TEST_F(SharedSqliteStore, OfTwoStoresThatFoundAMessageOnlyOneTakesIt) {
  auto one = open();
  auto other = open();
  one->createQueue(queue("Q"), 0);
  for (const Durability durability : {kDurable, kVolatile}) {
    one->addMessage("Q", message(0, "m"), durability, kAvailable, 0);
    const Found mine = one->findMessage("Q", {}, now);
    const Found theirs = other->findMessage("Q", {}, now);
    ASSERT_NE(mine.message, nullptr);
    ASSERT_NE(theirs.message, nullptr);
    EXPECT_EQ(mine.key, theirs.key);
    EXPECT_TRUE(other->removeMessage("Q", theirs.key));
    EXPECT_FALSE(one->removeMessage("Q", mine.key));
    EXPECT_FALSE(one->takeInUnit("Q", mine.key, 1));
    EXPECT_EQ(dataOf(theirs), "m");
    EXPECT_EQ(one->depth("Q"), 0);
  }
  one->addMessage("Q", message(0, "n"), kVolatile, kAvailable, 0);
  const Found mine = one->findMessage("Q", {}, now);
  const Found theirs = other->findMessage("Q", {}, now);
  EXPECT_TRUE(one->takeInUnit("Q", mine.key, 1));
  EXPECT_FALSE(other->takeInUnit("Q", theirs.key, 1));
  EXPECT_FALSE(other->removeMessage("Q", theirs.key));
  EXPECT_TRUE(one->commit(1).empty());
  EXPECT_EQ(other->depth("Q"), 0);
}

TEST_F(SharedSqliteStore, AUnitIsInvisibleToOthersUntilItEnds) {
  auto one = open();
  auto other = open();
  one->createQueue(queue("Q"), 0);
  one->addMessage("Q", message(1, "1"), kDurable, MessageState::kPutInUnit, 1);
  one->addMessage("Q", message(2, "2"), kVolatile, MessageState::kPutInUnit, 1);
  EXPECT_EQ(first(*other, "Q", now), "<none>");
  EXPECT_EQ(other->depth("Q"), 2);
  EXPECT_TRUE(other->commit(1).empty()) << "the other's unit 1 is not this one's";
  EXPECT_EQ(first(*other, "Q", now), "<none>");
  EXPECT_EQ(one->commit(1), (Names{"Q"}));
  const Found found = other->findMessage("Q", {}, now);
  ASSERT_EQ(dataOf(found), "2");
  EXPECT_TRUE(other->takeInUnit("Q", found.key, 1));
  EXPECT_EQ(browse(*one, "Q", now), "1");
  EXPECT_TRUE(one->backout(1).empty());
  EXPECT_EQ(browse(*one, "Q", now), "1");
  EXPECT_EQ(other->backout(1), (Names{"Q"}));
  EXPECT_EQ(browse(*one, "Q", now), "2 1");
  EXPECT_EQ(one->findMessage("Q", {}, now).message->descriptor.backoutCount, 1);
}

// The owner files of an owners directory, without its guard.
long ownerFiles(const std::string &owners) {
  long count = 0;
  for (const auto &entry : std::filesystem::directory_iterator(owners)) {
    if (entry.path().filename() != ".guard") ++count;
  }
  return count;
}

TEST_F(SharedSqliteStore, OwnersListTheOthersWhichEndWithTheirStore) {
  auto one = open();
  EXPECT_TRUE(one->owners().empty());
  auto other = open();
  const std::vector<Owner> owners = one->owners();
  ASSERT_EQ(owners.size(), 1u);
  const Owner owner = owners[0];
  EXPECT_FALSE(owner.token.empty());
  EXPECT_EQ(owner.pid, static_cast<int32_t>(getpid()));
  EXPECT_FALSE(owner.host.empty());
  EXPECT_GT(owner.startTime, 0);
  ASSERT_EQ(other->owners().size(), 1u);
  const Owner self = other->owners()[0];
  EXPECT_NE(self.token, owner.token);
  EXPECT_FALSE(one->ownerEnded(owner));
  EXPECT_FALSE(other->ownerEnded(self));
  EXPECT_EQ(ownerFiles(ownersDirectory()), 2);
  other.reset();
  EXPECT_TRUE(one->ownerEnded(owner));
  EXPECT_TRUE(one->owners().empty());
  EXPECT_EQ(ownerFiles(ownersDirectory()), 1);
}

TEST_F(SharedSqliteStore, AStoreThatEndsGivesBackWhatItHeld) {
  auto one = open();
  auto other = open();
  one->createQueue(queue("Q"), 0);
  const MessageKey got = other->addMessage("Q", message(1, "got"), kDurable, kAvailable, 0);
  EXPECT_TRUE(other->takeInUnit("Q", got, 3));
  other->addMessage("Q", message(2, "put"), kVolatile, MessageState::kPutInUnit, 3);
  const int64_t handle = other->addHandle("Q", OPEN_INPUT_EXCLUSIVE);
  const int64_t creator = other->addHandle("TEMP", OPEN_INPUT_SHARED);
  other->createQueue(queue("TEMP"), creator);
  other->addMessage("TEMP", message(0, "t"), kDurable, kAvailable, 0);
  const int64_t mine = one->addHandle("Q", OPEN_OUTPUT);
  EXPECT_EQ(one->depth("Q"), 2);
  other.reset();
  EXPECT_EQ(one->depth("Q"), 1);
  EXPECT_FALSE(one->handleExists(handle));
  EXPECT_FALSE(one->handleExists(creator));
  EXPECT_TRUE(one->handleExists(mine));
  EXPECT_EQ(one->queueNames(), (Names{"Q"}));
  const OpenCounts counts = one->openCounts("Q");
  EXPECT_EQ(counts.handles, 1);
  EXPECT_FALSE(counts.exclusiveInput);
  const Found found = one->findMessage("Q", {}, now);
  EXPECT_EQ(dataOf(found), "got");
  EXPECT_EQ(found.message->descriptor.backoutCount, 1);
  EXPECT_EQ(browse(*one, "Q", now), "got");
}

// Waits for one byte on `fd`: false at the end of the file.
bool awaitByte(int fd) {
  char byte = 0;
  ssize_t read;
  do {
    read = ::read(fd, &byte, 1);
  } while (read < 0 && errno == EINTR);
  return read == 1 && byte == 'y';
}

// Another process that opens a store on the same files, does `work` with
// it, says whether that worked, then waits for the word to die without
// ending its store, as a process that is killed.  Forked before this
// process opens a store of its own.
class Peer {
 public:
  template <typename Work>
  Peer(const SqlitePaths &paths, Work work) : Peer([&] { return makeSqliteStore(paths); }, work) {}
  template <typename Open, typename Work>
  Peer(Open open, Work work) {
    int toParent[2];
    int toChild[2];
    if (pipe(toParent) != 0 || pipe(toChild) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(toParent[0]);
      ::close(toChild[1]);
      bool worked = false;
      try {
        std::unique_ptr<Store> store = open();
        worked = work(*store);
        store.release();  // left as a killed process leaves it
      } catch (...) {
      }
      const char byte = worked ? 'y' : 'n';
      if (::write(toParent[1], &byte, 1) != 1) _exit(3);
      awaitByte(toChild[0]);
      _exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    fromChild_ = toParent[0];
    toChild_ = toChild[1];
    worked_ = pid_ > 0 && awaitByte(fromChild_);
  }
  ~Peer() { die(); }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  bool worked() const { return worked_; }
  int32_t pid() const { return static_cast<int32_t>(pid_); }

  // Ends the process, its store left as it was.
  void die() {
    if (toChild_ >= 0) {
      const char byte = 'y';
      if (::write(toChild_, &byte, 1) != 1) kill(pid_, SIGKILL);
      ::close(toChild_);
      toChild_ = -1;
    }
    if (fromChild_ >= 0) {
      ::close(fromChild_);
      fromChild_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int fromChild_ = -1;
  int toChild_ = -1;
  bool worked_ = false;
};

TEST_F(SharedSqliteStore, AnOwnerThatDiedIsEndedByAnother) {
  {
    auto setup = open();
    setup->createQueue(queue("Q"), 0);
    setup->addMessage("Q", message(5, "got"), kDurable, kAvailable, 0);
    setup->addMessage("Q", message(4, "got too"), kVolatile, kAvailable, 0);
    setup->addMessage("Q", message(0, "plain"), kVolatile, kAvailable, 0);
  }
  Peer peer(paths(), [](Store &store) {
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < 2; ++i) {
      const Found found = store.findMessage("Q", {}, now);
      if (found.message == nullptr || !store.takeInUnit("Q", found.key, 1)) return false;
    }
    store.addMessage("Q", message(9, "put"), kDurable, MessageState::kPutInUnit, 1);
    store.addMessage("Q", message(8, "put too"), kVolatile, MessageState::kPutInUnit, 2);
    store.addHandle("Q", OPEN_INPUT_EXCLUSIVE);
    const int64_t creator = store.addHandle("TEMP", OPEN_INPUT_SHARED);
    QueueDefinition temporary = queue("TEMP");
    temporary.definitionType = DEFTYPE_TEMPORARY_DYNAMIC;
    store.createQueue(temporary, creator);
    store.addMessage("TEMP", message(0, "t"), kVolatile, kAvailable, 0);
    return true;
  });
  ASSERT_TRUE(peer.worked());
  auto store = open();
  ASSERT_EQ(store->owners().size(), 1u);
  const Owner owner = store->owners()[0];
  EXPECT_EQ(owner.pid, peer.pid());
  EXPECT_FALSE(store->ownerEnded(owner)) << "alive";
  EXPECT_EQ(store->depth("Q"), 5);
  EXPECT_EQ(browse(*store, "Q", now), "plain");
  EXPECT_TRUE(store->openCounts("Q").exclusiveInput);
  EXPECT_EQ(store->queueNames(), (Names{"Q", "TEMP"}));

  peer.die();
  ASSERT_TRUE(store->ownerEnded(owner));
  EXPECT_EQ(ownerFiles(ownersDirectory()), 2) << "the dead one's file stays until it is ended";
  EXPECT_EQ(store->endOwner(owner), (Names{"Q"}));
  EXPECT_TRUE(store->owners().empty());
  EXPECT_EQ(ownerFiles(ownersDirectory()), 1);
  EXPECT_EQ(store->queueNames(), (Names{"Q"}));
  const OpenCounts counts = store->openCounts("Q");
  EXPECT_EQ(counts.handles, 0);
  EXPECT_FALSE(counts.exclusiveInput);
  EXPECT_EQ(store->depth("Q"), 3);
  EXPECT_EQ(browse(*store, "Q", now), "got got too plain");
  Selection selection;
  for (const int32_t backouts : {1, 1, 0}) {
    const Found found = store->findMessage("Q", selection, now);
    ASSERT_NE(found.message, nullptr);
    EXPECT_EQ(found.message->descriptor.backoutCount, backouts) << dataOf(found);
    selection.after = found.key;
  }
  EXPECT_TRUE(store->endOwner(owner).empty());  // once is enough
}

TEST_F(SharedSqliteStore, DurableMessagesOutliveEveryStoreVolatileOnesTheCompanion) {
  {
    auto store = open();
    store->createQueue(queue("Q"), 0);
    store->addMessage("Q", message(0, "d1"), kDurable, kAvailable, 0);
    store->addMessage("Q", message(0, "v1"), kVolatile, kAvailable, 0);
    store->addMessage("Q", message(0, "d2"), kDurable, kAvailable, 0);
    store->addMessage("Q", message(0, "v2"), kVolatile, kAvailable, 0);
    store->addMessage("Q", message(0, "unit"), kDurable, MessageState::kPutInUnit, 1);
    const int64_t creator = store->addHandle("TEMP", OPEN_INPUT_SHARED);
    store->createQueue(queue("TEMP"), creator);
  }
  {
    auto store = open();
    EXPECT_EQ(store->queueNames(), (Names{"Q"}));  // the temporary queue went with its store
    EXPECT_EQ(store->depth("Q"), 4);
    EXPECT_EQ(browse(*store, "Q", now), "d1 v1 d2 v2");
    store->addMessage("Q", message(0, "v3"), kVolatile, kAvailable, 0);
  }
  removeCompanion();
  auto store = open();
  EXPECT_EQ(store->queueNames(), (Names{"Q"}));
  EXPECT_EQ(store->depth("Q"), 2);
  EXPECT_EQ(browse(*store, "Q", now), "d1 d2");
  // Later puts still come later than what survived.
  store->addMessage("Q", message(0, "d3"), kDurable, kAvailable, 0);
  store->addMessage("Q", message(0, "v4"), kVolatile, kAvailable, 0);
  EXPECT_EQ(browse(*store, "Q", now), "d1 d2 d3 v4");
}

TEST_F(SharedSqliteStore, ARestartGivesBackTheDurableMessagesOfOwnersItForgot) {
  {
    auto setup = open();
    setup->createQueue(queue("Q"), 0);
    setup->addMessage("Q", message(0, "got"), kDurable, kAvailable, 0);
  }
  Peer peer(paths(), [](Store &store) {
    const Found found = store.findMessage("Q", {}, Clock::now());
    if (found.message == nullptr || !store.takeInUnit("Q", found.key, 1)) return false;
    store.addMessage("Q", message(0, "put"), kDurable, MessageState::kPutInUnit, 1);
    return true;
  });
  ASSERT_TRUE(peer.worked());
  peer.die();
  removeCompanion();
  auto store = open();
  EXPECT_EQ(store->depth("Q"), 2);
  const std::vector<Owner> owners = store->owners();
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_TRUE(store->ownerEnded(owners[0]));
  EXPECT_EQ(store->endOwner(owners[0]), (Names{"Q"}));
  EXPECT_TRUE(store->owners().empty());
  EXPECT_EQ(browse(*store, "Q", now), "got");
  EXPECT_EQ(store->findMessage("Q", {}, now).message->descriptor.backoutCount, 1);
}

TEST_F(SharedSqliteStore, AStepIsSeenByTheOtherWholeOrNotAtAll) {
  auto one = open();
  auto other = open();
  one->createQueue(queue("Q"), 0);
  one->beginStep();
  one->createQueue(queue("R"), 0);
  one->addMessage("Q", message(1, "d"), kDurable, kAvailable, 0);
  one->addMessage("Q", message(1, "v"), kVolatile, kAvailable, 0);
  const int64_t handle = one->addHandle("Q", OPEN_OUTPUT);
  EXPECT_EQ(one->depth("Q"), 2);
  EXPECT_EQ(other->depth("Q"), 0) << "seen before the step ended";
  EXPECT_FALSE(other->findQueue("R", nullptr));
  EXPECT_FALSE(other->handleExists(handle));
  EXPECT_EQ(other->openCounts("Q").handles, 0);
  one->endStep(true);
  EXPECT_EQ(other->depth("Q"), 2);
  EXPECT_TRUE(other->findQueue("R", nullptr));
  EXPECT_TRUE(other->handleExists(handle));
  EXPECT_EQ(browse(*other, "Q", now), "d v");

  one->beginStep();
  one->addMessage("Q", message(2, "undone"), kVolatile, kAvailable, 0);
  one->deleteQueue("R");
  one->endStep(false);
  EXPECT_EQ(one->depth("Q"), 2);
  EXPECT_EQ(other->depth("Q"), 2);
  EXPECT_TRUE(other->findQueue("R", nullptr));
  // The other may write once the step has ended.
  other->addMessage("Q", message(0, "other"), kDurable, kAvailable, 0);
  EXPECT_EQ(browse(*one, "Q", now), "d v other");
}

// Runs SQL on a database of its own connection; false when it fails.
bool runSql(sqlite3 *db, const char *sql) {
  char *error = nullptr;
  const int result = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  if (error != nullptr) {
    ADD_FAILURE() << error;
    sqlite3_free(error);
  }
  return result == SQLITE_OK;
}

// The first schema of the database on disk: the depth of each queue in its
// definition's row, by triggers; no version.
constexpr const char *kFirstSchema = R"sql(
CREATE TABLE queues (
  name TEXT PRIMARY KEY, queue_type INTEGER, definition_type INTEGER, description TEXT,
  persistence INTEGER, priority INTEGER, inhibit_get INTEGER, inhibit_put INTEGER,
  max_length INTEGER, max_depth INTEGER, depth INTEGER NOT NULL DEFAULT 0);
CREATE TABLE messages (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, queue TEXT NOT NULL, priority INTEGER NOT NULL,
  state INTEGER NOT NULL, owner TEXT, unit INTEGER NOT NULL DEFAULT 0,
  msg_id BLOB NOT NULL, correl_id BLOB NOT NULL, backout INTEGER NOT NULL DEFAULT 0,
  expires INTEGER, visible INTEGER, descriptor BLOB NOT NULL, data BLOB NOT NULL);
CREATE INDEX messages_order ON messages (queue, state, priority DESC, seq);
CREATE INDEX messages_expiry ON messages (queue, expires) WHERE expires IS NOT NULL;
CREATE INDEX messages_owner ON messages (owner, unit) WHERE owner IS NOT NULL;
CREATE TRIGGER messages_added AFTER INSERT ON messages BEGIN
  UPDATE queues SET depth = depth + 1 WHERE name = new.queue; END;
CREATE TRIGGER messages_removed AFTER DELETE ON messages BEGIN
  UPDATE queues SET depth = depth - 1 WHERE name = old.queue; END;
INSERT INTO queues (name, queue_type, definition_type, description, persistence, priority,
  inhibit_get, inhibit_put, max_length, max_depth) VALUES
  ('Q', 1, 1, 'first', 1, 0, 0, 0, 4194304, 5000),
  ('R', 1, 1, '', 0, 0, 0, 0, 4194304, 5000),
  ('S', 1, 1, '', 0, 0, 0, 0, 4194304, 5000);
)sql";

// A message row of the first schema.
bool addFirstSchemaMessage(sqlite3 *db, const char *queueName, int priority, const std::string &tag,
                           int state, const char *owner) {
  sqlite3_stmt *insert = nullptr;
  if (sqlite3_prepare_v2(
          db,
          "INSERT INTO messages (queue, priority, state, owner, unit, msg_id,"
          " correl_id, descriptor, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          -1, &insert, nullptr) != SQLITE_OK) {
    return false;
  }
  const Message m = message(priority, tag);
  sqlite3_bind_text(insert, 1, queueName, -1, SQLITE_STATIC);
  sqlite3_bind_int(insert, 2, priority);
  sqlite3_bind_int(insert, 3, state);
  if (owner != nullptr) sqlite3_bind_text(insert, 4, owner, -1, SQLITE_STATIC);
  sqlite3_bind_int(insert, 5, owner != nullptr ? 1 : 0);
  sqlite3_bind_blob(insert, 6, m.descriptor.msgId, MSG_ID_LENGTH, SQLITE_STATIC);
  sqlite3_bind_blob(insert, 7, m.descriptor.correlId, CORREL_ID_LENGTH, SQLITE_STATIC);
  sqlite3_bind_blob(insert, 8, &m.descriptor, sizeof m.descriptor, SQLITE_STATIC);
  sqlite3_bind_blob(insert, 9, m.data.data(), static_cast<int>(m.data.size()), SQLITE_STATIC);
  const int result = sqlite3_step(insert);
  sqlite3_finalize(insert);
  return result == SQLITE_DONE;
}

// A single integer that a query returns, or -1.
int64_t queryInteger(const std::string &path, const char *sql) {
  sqlite3 *db = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *query = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
      value = sqlite3_column_int64(query, 0);
    }
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return value;
}

TEST_F(SharedSqliteStore, ADatabaseOfTheFirstSchemaOpensWithItsDepths) {
  {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(paths().database.c_str(), &db), SQLITE_OK);
    EXPECT_TRUE(runSql(db, kFirstSchema));
    EXPECT_TRUE(addFirstSchemaMessage(db, "Q", 0, "q1", 0, nullptr));
    EXPECT_TRUE(addFirstSchemaMessage(db, "Q", 5, "q5", 0, nullptr));
    EXPECT_TRUE(addFirstSchemaMessage(db, "R", 0, "r", 0, nullptr));
    // Its sequence is never given again (AUTOINCREMENT).
    EXPECT_TRUE(addFirstSchemaMessage(db, "Q", 0, "gone", 0, nullptr));
    EXPECT_TRUE(runSql(db, "DELETE FROM messages WHERE seq = (SELECT MAX(seq) FROM messages)"));
    // Got in a unit by a process of before the upgrade.
    EXPECT_TRUE(addFirstSchemaMessage(db, "Q", 0, "q got", 2, "old-owner"));
    EXPECT_TRUE(runSql(db, "UPDATE queues SET depth = 99 WHERE name = 'S'"));  // no message
    sqlite3_close(db);
  }
  {
    auto store = open();
    EXPECT_EQ(store->queueNames(), (Names{"Q", "R", "S"}));
    QueueDefinition found;
    ASSERT_TRUE(store->findQueue("Q", &found));
    EXPECT_EQ(found.description, "first");
    EXPECT_EQ(found.defaultPersistence, PERSISTENCE_PERSISTENT);
    EXPECT_EQ(store->depth("Q"), 3);
    EXPECT_EQ(store->depth("R"), 1);
    EXPECT_EQ(store->depth("S"), 0);
    EXPECT_EQ(browse(*store, "Q", now), "q5 q1");
    // Later puts come after the messages of the first schema, and count.
    store->addMessage("Q", message(0, "new"), kDurable, kAvailable, 0);
    store->addMessage("R", message(0, "new"), kVolatile, kAvailable, 0);
    EXPECT_EQ(store->depth("Q"), 4);
    EXPECT_EQ(store->depth("R"), 2);
    EXPECT_EQ(browse(*store, "Q", now), "q5 q1 new");
    const Found top = store->findMessage("Q", {}, now);
    EXPECT_TRUE(store->removeMessage("Q", top.key));
    EXPECT_EQ(store->depth("Q"), 3);
    // The unit of a process that was there before: given back.
    const std::vector<Owner> owners = store->owners();
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners[0].token, "old-owner");
    EXPECT_TRUE(store->ownerEnded(owners[0]));
    EXPECT_EQ(store->endOwner(owners[0]), (Names{"Q"}));
    EXPECT_EQ(browse(*store, "Q", now), "q1 q got new");
    EXPECT_EQ(store->depth("Q"), 3);
  }
  // Upgraded once: the first triggers are gone, the version is set.
  EXPECT_EQ(queryInteger(paths().database, "PRAGMA user_version"), 2);
  EXPECT_EQ(queryInteger(paths().database,
                         "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND sql LIKE "
                         "'%UPDATE queues%'"),
            0);
  auto store = open();
  EXPECT_EQ(store->depth("Q"), 3);
  EXPECT_EQ(store->depth("R"), 2);  // its volatile message too: the companion is there
  EXPECT_EQ(store->depth("S"), 0);
}

TEST_F(SharedSqliteStore, ACompanionThatOthersCouldReachIsRefused) {
  const std::string elsewhere = directory() + "/elsewhere.db";
  std::fclose(std::fopen(elsewhere.c_str(), "w"));
  ASSERT_EQ(chmod(elsewhere.c_str(), 0600), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), paths().companion.c_str()), 0);
  EXPECT_EQ(reasonOfOpening(paths()), RC_STORE_ERROR) << "a link";
  std::filesystem::remove(paths().companion);

  std::fclose(std::fopen(paths().companion.c_str(), "w"));
  ASSERT_EQ(chmod(paths().companion.c_str(), 0644), 0);
  EXPECT_EQ(reasonOfOpening(paths()), RC_STORE_ERROR) << "readable by others";
  ASSERT_EQ(chmod(paths().companion.c_str(), 0600), 0);
  EXPECT_EQ(reasonOfOpening(paths()), 0) << "the same file, private";

  if (chown(paths().companion.c_str(), geteuid() + 1, getegid()) == 0) {
    EXPECT_EQ(reasonOfOpening(paths()), RC_STORE_ERROR) << "another user's";
  } else {
    GTEST_SKIP() << "cannot give a file to another user here";
  }
}

TEST_F(SharedSqliteStore, ADatabaseThatCannotBeOpenedIsAStoreError) {
  EXPECT_EQ(reasonOfOpening({directory() + "/missing/QM1.db", paths().companion}), RC_STORE_ERROR);
  EXPECT_EQ(reasonOfOpening({paths().database, directory() + "/missing/companion.db"}),
            RC_STORE_ERROR);
  std::FILE *garbage = std::fopen(paths().database.c_str(), "w");
  ASSERT_NE(garbage, nullptr);
  for (int i = 0; i < 512; ++i) std::fputs("not a database ", garbage);
  std::fclose(garbage);
  EXPECT_EQ(reasonOfOpening(paths()), RC_STORE_ERROR);
}

TEST_F(SharedSqliteStore, OwnerFilesOfStoresThatEndedAreRemoved) {
  auto store = open();
  EXPECT_EQ(ownerFiles(ownersDirectory()), 1);
  {
    auto other = open();
    EXPECT_EQ(ownerFiles(ownersDirectory()), 2);
  }
  EXPECT_EQ(ownerFiles(ownersDirectory()), 1);
  // A file left unlocked, as by a process that was killed holding nothing.
  const std::string left = ownersDirectory() + "/left-by-a-dead-process";
  std::fclose(std::fopen(left.c_str(), "w"));
  auto other = open();
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_EQ(ownerFiles(ownersDirectory()), 2);
}

TEST_F(SharedSqliteStore, AnOwnerFileBeingMadeIsNotTakenForALeftover) {
  auto store = open();
  // An owner file is made under a temporary name, unlocked for a moment: a
  // store that opens meanwhile leaves it alone.
  const std::string making = ownersDirectory() + "/being-made.new";
  std::fclose(std::fopen(making.c_str(), "w"));
  const int guard = ::open((ownersDirectory() + "/.guard").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(guard, 0);
  ASSERT_EQ(flock(guard, LOCK_SH), 0);  // as a process making its file holds it
  open().reset();
  EXPECT_TRUE(std::filesystem::exists(making));
  ::close(guard);
  // Without a maker, the same file is what a process killed while making
  // its own left.
  open().reset();
  EXPECT_FALSE(std::filesystem::exists(making));
}

// ---------------------------------------------------------------------------
// What only a shared store does: PostgreSQL stores on one schema.

class SharedPostgresStore : public ::testing::Test {
 protected:
  void SetUp() override { stores.setUp(); }
  void TearDown() override { stores.tearDown(); }
  std::unique_ptr<Store> open() const { return stores.open(); }
  PostgresStores stores;
  const Clock::time_point now = Clock::now();
};

TEST_F(SharedPostgresStore, TwoStoresShareEverythingAndOnlyOneTakesAMessage) {
  auto one = open();
  auto other = open();
  one->createQueue(queue("Q"), 0);
  EXPECT_TRUE(other->findQueue("Q", nullptr));
  const int64_t handle = one->addHandle("Q", OPEN_INPUT_EXCLUSIVE);
  EXPECT_TRUE(other->openCounts("Q").exclusiveInput);
  one->addMessage("Q", message(0, "a"), kDurable, kAvailable, 0);
  other->addMessage("Q", message(0, "b"), kVolatile, kAvailable, 0);
  EXPECT_EQ(browse(*one, "Q", now), "a b");
  const Found found = one->findMessage("Q", {}, now);
  EXPECT_TRUE(other->takeMessage("Q", {}, now, 0, 100).taken);
  EXPECT_FALSE(one->removeMessage("Q", found.key)) << "the other took it first";
  EXPECT_EQ(dataOf(one->takeMessage("Q", {}, now, 0, 100)), "b");
  one->removeHandle(handle);
  EXPECT_FALSE(other->openCounts("Q").exclusiveInput);
}

TEST_F(SharedPostgresStore, AnOwnerEndsWhenItsSessionEndsHoweverItEnds) {
  auto one = open();
  one->createQueue(queue("Q"), 0);
  one->addMessage("Q", message(5, "got"), kDurable, kAvailable, 0);
  one->addMessage("Q", message(0, "plain"), kVolatile, kAvailable, 0);
  EXPECT_TRUE(one->owners().empty());
  Peer peer([this] { return open(); },
            [](Store &store) {
              const Clock::time_point now = Clock::now();
              if (!store.takeMessage("Q", {}, now, 1, 100).taken) return false;
              store.addMessage("Q", message(9, "put"), kDurable, MessageState::kPutInUnit, 1);
              store.addHandle("Q", OPEN_INPUT_EXCLUSIVE);
              const int64_t creator = store.addHandle("TEMP", OPEN_INPUT_SHARED);
              QueueDefinition temporary = queue("TEMP");
              temporary.definitionType = DEFTYPE_TEMPORARY_DYNAMIC;
              store.createQueue(temporary, creator);
              return true;
            });
  ASSERT_TRUE(peer.worked());
  std::vector<Owner> owners = one->owners();
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].pid, peer.pid());
  EXPECT_FALSE(one->ownerEnded(owners[0])) << "alive";
  EXPECT_TRUE(one->openCounts("Q").exclusiveInput);
  EXPECT_EQ(one->depth("Q"), 3);
  peer.die();
  // The server ends the session of a process that died once it sees its
  // socket closed.
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    owners = one->owners();
    ended = owners.size() == 1 && one->ownerEnded(owners[0]);
    if (!ended) usleep(20000);
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(one->endOwner(owners[0]), (Names{"Q"}));
  EXPECT_TRUE(one->owners().empty());
  EXPECT_EQ(one->queueNames(), (Names{"Q"}));
  EXPECT_FALSE(one->openCounts("Q").exclusiveInput);
  const Found found = one->findMessage("Q", {}, now);
  EXPECT_EQ(dataOf(found), "got");
  EXPECT_EQ(found.message->descriptor.backoutCount, 1);
  EXPECT_EQ(browse(*one, "Q", now), "got plain");
}

// The notifications that `listener` received within `within`, until `count`
// came.
Names notifications(pg::Connection &listener, size_t count, milliseconds within = seconds(5)) {
  Names payloads;
  for (auto rounds = within.count() / 20; rounds > 0 && payloads.size() < count; --rounds) {
    PQconsumeInput(listener.raw());
    while (PGnotify *notification = PQnotifies(listener.raw())) {
      payloads.push_back(notification->extra);
      PQfreemem(notification);
    }
    if (payloads.size() < count) usleep(20000);
  }
  return payloads;
}

TEST_F(SharedPostgresStore, ACheckedPutOrTakeFindsADefinitionThatAnotherChanged) {
  auto one = open();
  auto other = open();
  one->createQueue(queue("Q"), 0);
  QueueDefinition seen;
  ASSERT_TRUE(one->seenQueue("Q", &seen));
  Added added = one->addChecked("Q", seen, message(0, "a"), kDurable, kAvailable, 0, now);
  ASSERT_TRUE(added.key);
  EXPECT_FALSE(added.changed);

  QueueDefinition inhibited = seen;
  inhibited.inhibitPut = INHIBIT_INHIBITED;
  inhibited.inhibitGet = INHIBIT_INHIBITED;
  other->saveQueue(inhibited);
  added = one->addChecked("Q", seen, message(0, "b"), kDurable, kAvailable, 0, now);
  EXPECT_TRUE(added.changed);
  EXPECT_FALSE(added.key);
  Found found = one->takeChecked("Q", seen, {}, now, 0, 100);
  EXPECT_TRUE(found.changed);
  EXPECT_EQ(found.message, nullptr);
  EXPECT_EQ(one->depth("Q"), 1) << "a changed definition left everything as it was";
  QueueDefinition fresh;
  ASSERT_TRUE(one->seenQueue("Q", &fresh));
  EXPECT_EQ(fresh.inhibitPut, INHIBIT_INHIBITED) << "a change found is read again";

  QueueDefinition full = seen;
  full.maxDepth = 1;
  other->saveQueue(full);
  ASSERT_TRUE(one->findQueue("Q", &fresh));
  added = one->addChecked("Q", fresh, message(0, "c"), kDurable, kAvailable, 0, now);
  EXPECT_FALSE(added.changed);
  EXPECT_FALSE(added.key) << "full";
  found = one->takeChecked("Q", fresh, {}, now, 0, 100);
  EXPECT_FALSE(found.changed);
  EXPECT_TRUE(found.taken);

  other->deleteQueue("Q");
  EXPECT_TRUE(one->addChecked("Q", fresh, message(0, "d"), kDurable, kAvailable, 0, now).changed);
  EXPECT_FALSE(one->seenQueue("Q", nullptr));
}

TEST_F(SharedPostgresStore, MessagesThatBecomeAvailableAreNotifiedOncePerQueue) {
  auto store = open();
  store->createQueue(queue("R"), 0);
  pg::Connection listener(stores.place.uri);
  listener.execute("LISTEN " + listener.identifier(postgresChannel(stores.place.qmName)));
  store->addMessage("Q", message(0, "q"), kDurable, MessageState::kPutInUnit, 1);
  store->addMessage("Q", message(0, "q2"), kVolatile, MessageState::kPutInUnit, 1);
  store->addMessage("R", message(0, "r"), kDurable, MessageState::kPutInUnit, 1);
  EXPECT_EQ(sorted(store->commit(1)), (Names{"Q", "R"}));
  EXPECT_EQ(sorted(notifications(listener, 2)), (Names{"Q", "R"}));
  store->beginStep();
  store->addMessage("R", message(0, "r2"), kDurable, kAvailable, 0);
  store->addMessage("R", message(0, "r3"), kVolatile, kAvailable, 0);
  store->endStep(true);
  EXPECT_EQ(notifications(listener, 2, milliseconds(500)), (Names{"R"}));
}

TEST_F(SharedPostgresStore, TheSchemaKeepsItsVersionAndALaterOneIsRefused) {
  open().reset();
  pg::Connection connection(stores.place.uri);
  const std::string schema = connection.identifier(stores.place.qmName);
  EXPECT_EQ(
      connection.query({nullptr, ("SELECT version FROM " + schema + ".schema_version").c_str()})
          .integer(0, 0),
      2);
  connection.execute("UPDATE " + schema + ".schema_version SET version = 99");
  try {
    open();
    ADD_FAILURE() << "a schema of a later version was opened";
  } catch (const Failure &failure) {
    EXPECT_EQ(failure.reason, RC_STORE_ERROR);
  }
  admin::StoreFailure account;
  ASSERT_TRUE(findStoreFailure(stores.place.qmName, &account));
  EXPECT_NE(account.cause.find("later version"), std::string::npos) << account.cause;
}

// The depths of the schema's first version: one row per queue and
// durability, kept by triggers.
constexpr const char *kFirstDepths = R"sql(
DROP TABLE depths;
CREATE TABLE depths (
  queue text NOT NULL, durable boolean NOT NULL, depth bigint NOT NULL,
  PRIMARY KEY (queue, durable)) PARTITION BY LIST (durable);
CREATE TABLE durable_depths PARTITION OF depths FOR VALUES IN (true);
CREATE UNLOGGED TABLE volatile_depths PARTITION OF depths FOR VALUES IN (false);
CREATE FUNCTION messages_added() RETURNS trigger LANGUAGE plpgsql SET search_path FROM CURRENT
AS $$ BEGIN
  INSERT INTO depths SELECT queue, durable, count(*) FROM added GROUP BY queue, durable
    ON CONFLICT (queue, durable) DO UPDATE SET depth = depths.depth + excluded.depth;
  RETURN NULL;
END $$;
CREATE FUNCTION messages_removed() RETURNS trigger LANGUAGE plpgsql SET search_path FROM CURRENT
AS $$ BEGIN
  UPDATE depths d SET depth = d.depth - r.count
    FROM (SELECT queue, durable, count(*) FROM removed GROUP BY queue, durable) r
    WHERE d.queue = r.queue AND d.durable = r.durable;
  RETURN NULL;
END $$;
CREATE TRIGGER messages_added AFTER INSERT ON messages REFERENCING NEW TABLE AS added
  FOR EACH STATEMENT EXECUTE FUNCTION messages_added();
CREATE TRIGGER messages_removed AFTER DELETE ON messages REFERENCING OLD TABLE AS removed
  FOR EACH STATEMENT EXECUTE FUNCTION messages_removed();
INSERT INTO depths VALUES ('Q', true, 2), ('Q', false, 1), ('R', true, 0), ('R', false, 0);
UPDATE schema_version SET version = 1;
)sql";

// A session of its own on the queue manager's schema, for what the tests
// do behind the stores' backs.
class SchemaSession {
 public:
  explicit SchemaSession(const PostgresPlace &place) : connection_(place.uri) {
    connection_.execute("SET client_min_messages = warning");
    connection_.execute("SET search_path = " + connection_.identifier(place.qmName));
  }
  void execute(const std::string &sql) { connection_.execute(sql); }
  // The first column of the first row of `sql`, a bigint.
  int64_t value(const char *sql) { return connection_.query({nullptr, sql}).integer(0, 0); }

 private:
  pg::Connection connection_;
};

TEST_F(SharedPostgresStore, ASchemaOfTheFirstVersionOpensWithItsDepthsCounted) {
  {
    auto store = open();
    store->createQueue(queue("Q"), 0);
    store->createQueue(queue("R"), 0);
    store->addMessage("Q", message(0, "q1"), kDurable, kAvailable, 0);
    store->addMessage("Q", message(0, "q2"), kDurable, kAvailable, 0);
    store->addMessage("Q", message(0, "q3"), kVolatile, kAvailable, 0);
  }
  SchemaSession(stores.place).execute(kFirstDepths);
  auto store = open();
  SchemaSession schema(stores.place);
  EXPECT_EQ(schema.value("SELECT max(version) FROM schema_version"), 2);
  EXPECT_EQ(schema.value("SELECT to_regclass('durable_depths') IS NULL"), 1);
  EXPECT_EQ(store->depth("Q"), 3);
  EXPECT_EQ(store->depth("R"), 0);
  EXPECT_TRUE(store->takeMessage("Q", {}, now, 0, 100).taken);
  store->addMessage("R", message(0, "r"), kDurable, kAvailable, 0);
  EXPECT_EQ(store->depth("Q"), 2);
  EXPECT_EQ(store->depth("R"), 1);
}

TEST_F(SharedPostgresStore, DepthsThatTheServerLostAreCountedAgain) {
  auto one = open();
  one->createQueue(queue("Q"), 0);
  one->addMessage("Q", message(0, "kept"), kDurable, kAvailable, 0);
  one->addMessage("Q", message(0, "kept too"), kDurable, kAvailable, 0);
  EXPECT_TRUE(one->takeMessage("Q", {}, now, 0, 100).taken);
  one.reset();
  // A crash of the server empties its unlogged tables, the depths with them.
  SchemaSession(stores.place).execute("TRUNCATE depths");
  auto other = open();
  EXPECT_EQ(other->depth("Q"), 1);
  emptyPostgresVolatile(stores.place);
  EXPECT_EQ(open()->depth("Q"), 1);
}

TEST_F(SharedPostgresStore, GetsOfManySessionsAllCountAndPutsSeeThem) {
  QueueDefinition three = queue("Q");
  three.maxDepth = 3;
  std::vector<std::unique_ptr<Store>> sessions;
  for (int i = 0; i < 10; ++i) sessions.push_back(open());
  sessions[0]->createQueue(three, 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(
        sessions[0]->addMessageWithin("Q", message(0, "m"), kDurable, kAvailable, 0, 3, now));
  EXPECT_FALSE(
      sessions[0]->addMessageWithin("Q", message(0, "x"), kDurable, kAvailable, 0, 3, now));
  // Ten sessions take and put back: each removal counts, wherever it is
  // counted, and a put sees every one that ended.
  for (auto &session : sessions) {
    EXPECT_TRUE(session->takeMessage("Q", {}, now, 0, 100).taken);
    EXPECT_EQ(sessions[0]->depth("Q"), 2);
    EXPECT_TRUE(session->addMessageWithin("Q", message(0, "m"), kVolatile, kAvailable, 0, 3, now));
    EXPECT_FALSE(session->addMessageWithin("Q", message(0, "x"), kDurable, kAvailable, 0, 3, now));
  }
  SchemaSession schema(stores.place);
  EXPECT_GT(schema.value("SELECT count(*) FROM depths WHERE slot > 0 AND depth <> 0"), 1)
      << "the removals were counted apart";
  EXPECT_EQ(schema.value("SELECT sum(depth)::bigint FROM depths WHERE queue = 'Q'"), 3);
}

TEST_F(SharedPostgresStore, AQueueMadeAgainStartsEmptyOfOldCounts) {
  auto one = open();
  auto other = open();
  one->createQueue(queue("Q"), 0);
  one->addMessage("Q", message(0, "a"), kDurable, kAvailable, 0);
  one->addMessage("Q", message(0, "b"), kVolatile, kAvailable, 0);
  EXPECT_TRUE(other->takeMessage("Q", {}, now, 0, 100).taken);
  one->deleteQueue("Q");
  SchemaSession schema(stores.place);
  EXPECT_EQ(schema.value("SELECT count(*) FROM depths"), 0)
      << "the removals of the delete counted nowhere";
  other->createQueue(queue("Q"), 0);
  EXPECT_EQ(one->depth("Q"), 0);
  one->addMessage("Q", message(0, "c"), kDurable, kAvailable, 0);
  EXPECT_EQ(other->depth("Q"), 1);
}

TEST_F(SharedPostgresStore, ATakeSkipsAMessageThatAnotherIsTaking) {
  auto one = open();
  auto other = open();
  one->createQueue(queue("Q"), 0);
  one->addMessage("Q", message(0, "only"), kDurable, kAvailable, 0);
  one->beginStep();
  EXPECT_TRUE(one->takeMessage("Q", {}, now, 0, 100).taken);
  // Not too long, not yet gone: nothing to take, and nothing to return.
  const Found found = other->takeMessage("Q", {}, now, 0, 100);
  EXPECT_FALSE(found.taken);
  EXPECT_EQ(found.message, nullptr);
  EXPECT_EQ(found.nextVisible, Clock::time_point::max());
  one->endStep(false);
  EXPECT_EQ(dataOf(other->takeMessage("Q", {}, now, 0, 100)), "only");
}

TEST_F(SharedPostgresStore, ACheckedPutOnAFullQueueMakesRoomOfTheExpired) {
  auto store = open();
  QueueDefinition two = queue("Q");
  two.maxDepth = 2;
  store->createQueue(two, 0);
  QueueDefinition seen;
  ASSERT_TRUE(store->seenQueue("Q", &seen));
  Message expiring = message(0, "expiring");
  expiring.expiresAt = now + seconds(1);
  store->addMessage("Q", std::move(expiring), kDurable, kAvailable, 0);
  store->addMessage("Q", message(0, "kept"), kDurable, kAvailable, 0);
  EXPECT_FALSE(store->addChecked("Q", seen, message(0, "x"), kDurable, kAvailable, 0, now).key);
  EXPECT_EQ(store->depth("Q"), 2);
  EXPECT_TRUE(
      store->addChecked("Q", seen, message(0, "room"), kVolatile, kAvailable, 0, now + seconds(2))
          .key);
  EXPECT_EQ(browse(*store, "Q", now + seconds(2)), "kept room");
  EXPECT_EQ(store->depth("Q"), 2);
}

// The failure is kept with the server's address (never the password) and
// libpq's reason on one line, for vxadmin to tell.
TEST_F(SharedPostgresStore, AServerThatCannotBeReachedIsNotAvailable) {
  PostgresPlace nowhere{"postgresql://vxtest:secret@127.0.0.1:1/vxtest", "UNREACHABLE"};
  try {
    makePostgresStore(nowhere);
    ADD_FAILURE() << "opened";
  } catch (const Failure &failure) {
    EXPECT_EQ(failure.reason, RC_Q_MGR_NOT_AVAILABLE);
  }
  admin::StoreFailure kept;
  ASSERT_TRUE(admin::lastStoreFailure("UNREACHABLE", &kept));
  EXPECT_EQ(kept.reason, RC_Q_MGR_NOT_AVAILABLE);
  EXPECT_TRUE(kept.server);
  EXPECT_EQ(kept.path, "postgresql://127.0.0.1:1/vxtest schema UNREACHABLE");
  EXPECT_EQ(kept.action, "connecting to the server");
  EXPECT_NE(kept.cause.find("Connection refused"), std::string::npos) << kept.cause;
  EXPECT_EQ(kept.cause.find('\n'), std::string::npos) << kept.cause;
  EXPECT_EQ(kept.cause.find("secret"), std::string::npos) << kept.cause;
}

TEST(QmNames, FieldsAndRules) {
  EXPECT_EQ(readName("AB  \0CD", 7), "AB");
  EXPECT_EQ(readName("ABCD", 2), "AB");
  EXPECT_EQ(readName("    ", 4), "");
  char field[6];
  writeName(field, sizeof field, "XY");
  EXPECT_EQ(std::string(field, 6), "XY    ");
  EXPECT_TRUE(isValidName("a.B_c/9%"));
  EXPECT_TRUE(isValidName(std::string(48, 'A')));
  EXPECT_FALSE(isValidName(std::string(49, 'A')));
  EXPECT_FALSE(isValidName(""));
  EXPECT_FALSE(isValidName("A-B"));
  EXPECT_EQ(queueManagerName(""), "QM1");
  EXPECT_EQ(queueManagerName("   "), "QM1");
  EXPECT_EQ(queueManagerName("QM7  "), "QM7");
  EXPECT_THROW(queueManagerName("Q M"), Failure);
}

}  // namespace
}  // namespace vxqm
