// StoreView over each storage engine: what it answers from memory agrees with
// what the engine holds, after writes through it, after writes it refused,
// at its bounds and with several threads at once; and what it announces.
// The store's own contract runs over the view too (store_test.cc).
#include "server/store/store_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "counting_store.h"
#include "harness.h"
#include "store_engines.h"

namespace natter {
namespace server {
namespace {

using server_test::CountingStore;
using server_test::StoreCounts;
using server_test::TempDir;

using server_test::Engine;

// Only the bare engines here; the fixture puts the view over them itself.
const Engine kEngines[] = {
    {"sqlite", server_test::SqliteReady, server_test::MakeSqlite, server_test::SqliteLocation},
    {"postgresql", server_test::PgReady, server_test::MakePg, server_test::PgLocation},
};

// Ids from the seeded roster; the tests count on all of them being there once the view has opened
// with seeding on.
constexpr int32_t kZhang = 10001, kLi = 10002, kWang = 10003, kLiu = 10004, kAlice = 10005, kBob = 10006;
constexpr int32_t kTeaHouse = 20001, kRaiders = 20002;
const int32_t kUsers[] = {kZhang, kLi, kWang, kLiu, kAlice, kBob};
const int32_t kGroups[] = {kTeaHouse, kRaiders};

// Field by field, over every field of a user row that the tests compare.
bool SameUser(const UserRow& a, const UserRow& b) {
  return a.id == b.id && a.name == b.name && a.attribute == b.attribute && a.status == b.status &&
         a.statusDetail == b.statusDetail && a.statusText == b.statusText && a.profile == b.profile;
}

// The view, over an engine whose calls are counted, and a second engine on
// the same database that the view knows nothing of: the truth to compare
// with, and a writer behind the view's back (as another node would be).
class StoreViewTest : public ::testing::TestWithParam<Engine> {
 protected:
  // The view opens first with seeding on; truth_ opens afterwards without it, on the same
  // location, so the roster is written only once.
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(GetParam().ready(&why)) << GetParam().name << ": " << why;
    location_ = GetParam().location(dir_.path());
    ASSERT_FALSE(location_.empty());
    Open(StoreView::kDefaultMaxUsers, StoreView::kDefaultMaxGroups);
    truth_ = GetParam().make();
    std::string error;
    ASSERT_TRUE(truth_->Open(location_, false, &error)) << error;
  }

  // Each call makes a new view over a new counting engine; counts_ is shared, so counts go on
  // across reopenings until Reset.
  void Open(size_t maxUsers, size_t maxGroups) {
    view_.reset(new StoreView(std::unique_ptr<Store>(new CountingStore(GetParam().make(), &counts_)), maxUsers,
                              maxGroups));
    std::string error;
    // Seeding on again; on an existing database it adds no second roster, as store_test.cc shows.
    ASSERT_TRUE(view_->Open(location_, true, &error)) << error;
  }

  // Reads everything the view keeps, so that it is in memory.
  void Warm() {
    for (int32_t id : kUsers) {
      view_->FindUser(id, nullptr);
      view_->Watchers(id);
      view_->Relations(id);
    }
    for (int32_t g : kGroups) view_->MemberIds(g);
  }

  // Every answer the view gives from memory, checked against the engine.
  void ExpectAgreement(const std::string& when) {
    // Labels every failure below with the moment being checked.
    SCOPED_TRACE(when);
    for (int32_t id : kUsers) {
      UserRow seen, real;
      // The presence must agree as well as the row; a user absent from both leaves two default
      // rows, which compare equal.
      ASSERT_EQ(view_->FindUser(id, &seen), truth_->FindUser(id, &real)) << id;
      EXPECT_TRUE(SameUser(seen, real)) << id;
      UserRow byName;
      // Looked up by the engine's name, so a renamed user must be found under its new name.
      ASSERT_TRUE(view_->FindUserByName(real.name, &byName)) << id;
      EXPECT_EQ(byName.id, id);
      EXPECT_EQ(view_->CountRelations(id), truth_->CountRelations(id)) << id;
      for (int32_t other : kUsers) {
        // All 36 ordered pairs, each user with itself included.
        EXPECT_EQ(view_->RelationKind(id, other), truth_->RelationKind(id, other)) << id << " " << other;
      }
      const std::vector<Watcher> watchers = view_->Watchers(id), realWatchers = truth_->Watchers(id);
      ASSERT_EQ(watchers.size(), realWatchers.size()) << id;
      // Compared position by position, so the view must keep the engine's order as well as its
      // contents.
      for (size_t i = 0; i < watchers.size(); ++i) {
        EXPECT_EQ(watchers[i].owner, realWatchers[i].owner);
        EXPECT_EQ(watchers[i].kind, realWatchers[i].kind);
        EXPECT_EQ(watchers[i].backKind, realWatchers[i].backKind);
      }
      const std::vector<RelationRow> rows = view_->Relations(id), realRows = truth_->Relations(id);
      ASSERT_EQ(rows.size(), realRows.size()) << id;
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(SameUser(rows[i].user, realRows[i].user));
        EXPECT_EQ(rows[i].kind, realRows[i].kind);
        EXPECT_EQ(rows[i].backKind, realRows[i].backKind);
      }
    }
    for (int32_t g : kGroups) {
      GroupRow seen, real;
      ASSERT_EQ(view_->FindGroup(g, &seen), truth_->FindGroup(g, &real)) << g;
      EXPECT_EQ(seen.owner, real.owner);
      EXPECT_EQ(seen.name, real.name);
      EXPECT_EQ(seen.text, real.text);
      // Vector equality: the same ids in the same order.
      EXPECT_EQ(view_->MemberIds(g), truth_->MemberIds(g)) << g;
      EXPECT_EQ(view_->CountMembers(g), truth_->CountMembers(g)) << g;
      const std::vector<UserRow> members = view_->Members(g), realMembers = truth_->Members(g);
      ASSERT_EQ(members.size(), realMembers.size());
      for (size_t i = 0; i < members.size(); ++i) EXPECT_TRUE(SameUser(members[i], realMembers[i]));
      for (int32_t id : kUsers) EXPECT_EQ(view_->IsMember(g, id), truth_->IsMember(g, id)) << g << " " << id;
    }
  }

  TempDir dir_;
  std::string location_;
  StoreCounts counts_;
  std::unique_ptr<StoreView> view_;
  std::unique_ptr<Store> truth_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreViewTest, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<Engine>& info) { return std::string(info.param.name); });

TEST_P(StoreViewTest, AnswersFromMemoryOnceLoaded) {
  Warm();
  ExpectAgreement("warm");
  // Counting starts again here, so the second pass counts only what went to the engine.
  counts_.Reset();
  ExpectAgreement("again");
  // Relations come from memory only when every listed user's row is there;
  // Warm loaded every user, so nothing at all went to the engine.
  EXPECT_EQ(counts_.reads.load(), 0);
  // sizeof arithmetic gives the array's length: 6 users and 2 groups.
  EXPECT_EQ(view_->cachedUsers(), sizeof kUsers / sizeof kUsers[0]);
  EXPECT_EQ(view_->cachedGroups(), sizeof kGroups / sizeof kGroups[0]);
}

TEST_P(StoreViewTest, AWriteThroughTheViewIsSeenByTheNextRead) {
  // A profile of the right size, so that the write is accepted.
  const std::string profile(kProfileSize, '\x5A');
  struct Case {
    const char* what;
    bool (*write)(Store* store, const std::string& profile);
  } const cases[] = {
      {"status", [](Store* s, const std::string&) { return s->SetStatus(kLi, 3, 7, "午饭"); }},
      {"profile", [](Store* s, const std::string& p) { return s->SetProfile(kAlice, p); }},
      {"a new relation", [](Store* s, const std::string&) { return s->SetRelation(kBob, kWang, 4); }},
      {"a block", [](Store* s, const std::string&) { return s->SetRelation(kZhang, kLi, kBlockedKind); }},
      {"a relation the other side also has", [](Store* s, const std::string&) { return s->SetRelation(kLiu, kWang, 9); }},
      {"a new member", [](Store* s, const std::string&) { return s->AddMember(kRaiders, kLiu); }},
      {"a member again", [](Store* s, const std::string&) { return s->AddMember(kRaiders, kLiu); }},
  };
  // Warm before each case, so every write meets a view that already holds the rows it changes.
  for (const Case& c : cases) {
    Warm();
    ASSERT_TRUE(c.write(view_.get(), profile)) << c.what;
    ExpectAgreement(c.what);
  }
}

TEST_P(StoreViewTest, AWriteTheEngineRefusesLeavesMemoryAsItWas) {
  Warm();
  struct Case {
    const char* what;
    bool refusedByStoreBelow;  // else the engine itself refuses it
    bool (*write)(Store* store);
  } const cases[] = {
      {"a status text too long", false, [](Store* s) { return s->SetStatus(kLi, 1, 1, std::string(40, 'x')); }},
      {"a profile of the wrong size", false, [](Store* s) { return s->SetProfile(kLi, "short"); }},
      {"a kind outside 1..127", false, [](Store* s) { return s->SetRelation(kLi, kBob, 0); }},
      {"a relation to nobody", false, [](Store* s) { return s->SetRelation(kLi, 99999, 2); }},
      {"a member who does not exist", false, [](Store* s) { return s->AddMember(kTeaHouse, 99999); }},
      {"status", true, [](Store* s) { return s->SetStatus(kLi, 2, 2, "busy"); }},
      {"profile", true, [](Store* s) { return s->SetProfile(kLi, std::string(kProfileSize, 'q')); }},
      {"relation", true, [](Store* s) { return s->SetRelation(kBob, kLi, kBlockedKind); }},
      {"member", true, [](Store* s) { return s->AddMember(kTeaHouse, kBob); }},
  };
  // The listener is set after Warm; none of the refused writes below may call it.
  std::vector<StoreChange> announced;
  view_->SetChangeListener([&](const StoreChange& c) { announced.push_back(c); });
  for (const Case& c : cases) {
    // Set only for its own case and reset before the check, so each case starts with an engine
    // that accepts writes unless it says otherwise.
    counts_.refuseWrites = c.refusedByStoreBelow;
    EXPECT_FALSE(c.write(view_.get())) << c.what;
    counts_.refuseWrites = false;
    ExpectAgreement(c.what);
  }
  EXPECT_TRUE(announced.empty()) << "a refused write changes nothing anybody needs to hear of";
}

// The expected changes are listed in the order they must be announced.
TEST_P(StoreViewTest, WritesAnnounceWhatTheyChanged) {
  std::vector<StoreChange> announced;
  view_->SetChangeListener([&](const StoreChange& c) { announced.push_back(c); });
  struct Case {
    const char* what;
    bool (*write)(Store* store);
    std::vector<std::pair<StoreChange::Kind, int32_t>> changes;
  } const cases[] = {
      {"status", [](Store* s) { return s->SetStatus(kWang, 1, 0, ""); }, {{StoreChange::kUser, kWang}}},
      {"profile", [](Store* s) { return s->SetProfile(kBob, std::string(kProfileSize, 'b')); },
       {{StoreChange::kUser, kBob}}},
      {"relation", [](Store* s) { return s->SetRelation(kBob, kZhang, 3); },
       {{StoreChange::kUser, kBob}, {StoreChange::kUser, kZhang}}},
      {"member", [](Store* s) { return s->AddMember(kTeaHouse, kWang); }, {{StoreChange::kGroup, kTeaHouse}}},
      {"a kept text", [](Store* s) { return s->StoreText(kBob, kZhang, 0, "hi", 10); }, {}},
  };
  // Cleared for each case, so a write must announce exactly its own changes: a relation names both
  // users, a member names the group, and a kept text names nothing.
  for (const Case& c : cases) {
    announced.clear();
    ASSERT_TRUE(c.write(view_.get())) << c.what;
    ASSERT_EQ(announced.size(), c.changes.size()) << c.what;
    for (size_t i = 0; i < announced.size(); ++i) {
      EXPECT_EQ(announced[i].kind, c.changes[i].first) << c.what;
      EXPECT_EQ(announced[i].id, c.changes[i].second) << c.what;
    }
  }
}

// truth_ writes the database directly, so the view learns of these only through Forget.
TEST_P(StoreViewTest, ChangesMadeBehindItsBackShowOnceForgotten) {
  Warm();
  ASSERT_TRUE(truth_->SetRelation(kAlice, kBob, kBlockedKind));
  ASSERT_TRUE(truth_->SetStatus(kAlice, 5, 0, "away"));
  ASSERT_TRUE(truth_->AddMember(kTeaHouse, kBob));
  // The roster's friendship is still what the view answers after the block written behind its
  // back.
  EXPECT_EQ(view_->RelationKind(kAlice, kBob), kFriendKind) << "memory holds until told";
  EXPECT_FALSE(view_->IsMember(kTeaHouse, kBob));

  // As a cluster node hears it: the users of the relation and the group.
  view_->Forget({StoreChange::kUser, kAlice});
  view_->Forget({StoreChange::kUser, kBob});
  view_->Forget({StoreChange::kGroup, kTeaHouse});
  ExpectAgreement("after the notices");

  ASSERT_TRUE(truth_->SetRelation(kWang, kLiu, kBlockedKind));
  ASSERT_TRUE(truth_->AddMember(kRaiders, kWang));
  // Dropping everything leaves no user or group in memory; the next reads load them again from the
  // engine.
  view_->Forget({StoreChange::kEverything, 0});
  EXPECT_EQ(view_->cachedUsers(), 0u);
  EXPECT_EQ(view_->cachedGroups(), 0u);
  ExpectAgreement("after dropping everything");
}

// With both bounds at 0 nothing is kept, so unannounced changes still agree and no Forget is
// needed.
TEST_P(StoreViewTest, AViewBoundToNothingReadsTheEngineEveryTime) {
  Open(0, 0);
  Warm();
  EXPECT_EQ(view_->cachedUsers(), 0u);
  EXPECT_EQ(view_->cachedGroups(), 0u);
  ASSERT_TRUE(truth_->SetRelation(kAlice, kBob, kBlockedKind));
  ASSERT_TRUE(truth_->SetStatus(kBob, 2, 0, "gone fishing"));
  ASSERT_TRUE(truth_->AddMember(kTeaHouse, kWang));
  ExpectAgreement("changes nobody announced");
  ASSERT_TRUE(view_->SetRelation(kWang, kLi, 3));
  ExpectAgreement("a write through it");
}

// Bans, mutes and key ends are held whole, from the opening on: a login's
// check reads nothing from the database. A change behind the view's back
// shows once the user is forgotten (as a node hears of it); a view bound to
// nothing reads bans and key ends where they are written.
TEST_P(StoreViewTest, SanctionsAreHeldWholeAndReadAgainWhenForgotten) {
  // Written before the view is opened again below, so the new view loads them when it opens.
  ASSERT_TRUE(truth_->SetSanction({Sanction::kBan, kAlice, 0, "spam", 1}));
  ASSERT_TRUE(truth_->SetSanction({Sanction::kKeyExpiry, kBob, 1800000000, "", 1}));
  ASSERT_TRUE(truth_->SetSanction({Sanction::kMute, kLi, 1800000100, "flood", 1}));
  // Whether each user has each kind, and its end, as the view answers it.
  auto held = [this](int kind, int32_t user) {
    Sanction s;
    return view_->FindSanction(kind, user, &s) ? s.until : -1;
  };
  // Reset after opening, so that the reads counted are only those of the lookups.
  Open(StoreView::kDefaultMaxUsers, StoreView::kDefaultMaxGroups);
  counts_.Reset();
  Sanction ban;
  ASSERT_TRUE(view_->FindSanction(Sanction::kBan, kAlice, &ban));
  EXPECT_EQ(ban.reason, "spam");
  EXPECT_EQ(ban.at, 1);
  const struct {
    int kind;
    int32_t user;
    int64_t until;
  } opened[] = {
      {Sanction::kBan, kAlice, 0},       {Sanction::kBan, kBob, -1},         {Sanction::kKeyExpiry, kBob, 1800000000},
      {Sanction::kKeyExpiry, kAlice, -1}, {Sanction::kMute, kLi, 1800000100}, {Sanction::kMute, kAlice, -1},
  };
  // Each kind is checked for a user who has it and for one who does not.
  for (const auto& c : opened) EXPECT_EQ(held(c.kind, c.user), c.until) << c.kind << " " << c.user;
  EXPECT_EQ(view_->MutedUntil(kLi), 1800000100);
  EXPECT_EQ(counts_.reads.load(), 0) << "all from memory";

  // Through the view: memory follows at once.
  ASSERT_TRUE(view_->SetSanction({Sanction::kBan, kWang, 1800000200, "cheating", 2}));
  ASSERT_TRUE(view_->ClearSanction(Sanction::kBan, kAlice));
  EXPECT_EQ(held(Sanction::kBan, kWang), 1800000200);
  EXPECT_EQ(held(Sanction::kBan, kAlice), -1);

  // Behind its back: held until the user is forgotten.
  ASSERT_TRUE(truth_->SetSanction({Sanction::kBan, kZhang, 0, "elsewhere", 3}));
  ASSERT_TRUE(truth_->ClearSanction(Sanction::kKeyExpiry, kBob));
  ASSERT_TRUE(truth_->SetSanction({Sanction::kMute, kZhang, 1800000050, "loud", 3}));
  EXPECT_EQ(held(Sanction::kBan, kZhang), -1) << "memory holds until told";
  counts_.Reset();
  // Forgetting the user reads its sanctions again at once, all kinds in a single read.
  view_->Forget({StoreChange::kUser, kZhang});
  EXPECT_EQ(counts_.reads.load(), 1) << "a user's sanctions of every kind in one read";
  view_->Forget({StoreChange::kUser, kBob});
  // The ban, the mute and the cleared key end of Zhang and Bob all show once each is forgotten.
  EXPECT_EQ(held(Sanction::kBan, kZhang), 0);
  EXPECT_EQ(held(Sanction::kMute, kZhang), 1800000050);
  EXPECT_EQ(view_->MutedUntil(kZhang), 1800000050);
  EXPECT_EQ(held(Sanction::kKeyExpiry, kZhang), -1);
  EXPECT_EQ(held(Sanction::kKeyExpiry, kBob), -1);
  ASSERT_TRUE(truth_->SetSanction({Sanction::kBan, kLiu, 1800000300, "all at once", 4}));
  // Dropping everything reads all sanctions again: Liu's new ban, and Wang's ban written through
  // the view earlier.
  view_->Forget({StoreChange::kEverything, 0});
  EXPECT_EQ(held(Sanction::kBan, kLiu), 1800000300);
  EXPECT_EQ(held(Sanction::kBan, kWang), 1800000200);

  // Bound to nothing: the database's answer, told or not.
  Open(0, 0);
  ASSERT_TRUE(truth_->ClearSanction(Sanction::kBan, kLiu));
  ASSERT_TRUE(truth_->SetSanction({Sanction::kKeyExpiry, kLiu, 1800000400, "", 5}));
  counts_.Reset();
  EXPECT_EQ(held(Sanction::kBan, kLiu), -1);
  EXPECT_EQ(held(Sanction::kKeyExpiry, kLiu), 1800000400);
  EXPECT_EQ(counts_.reads.load(), 2);
}

TEST_P(StoreViewTest, StaysWithinItsBoundsAndKeepsWhatIsReadAgain) {
  constexpr size_t kMaxUsers = 3, kMaxGroups = 2;
  // Far fewer slots than users and groups made below: 30 users and 10 groups.
  Open(kMaxUsers, kMaxGroups);
  std::vector<int32_t> others;
  for (int32_t id = 800; id < 830; ++id) {
    ASSERT_TRUE(view_->AddUser(id, "u" + std::to_string(id), 1));
    others.push_back(id);
  }
  // Each group's only member is its creator, so each counts 1.
  for (int32_t g = 30000; g < 30010; ++g) ASSERT_TRUE(view_->CreateGroup(g, kZhang, "g" + std::to_string(g), ""));
  // A user and a group read between every new one stay; the rest come and go.
  for (size_t i = 0; i < others.size(); ++i) {
    UserRow row;
    ASSERT_TRUE(view_->FindUser(kAlice, &row));
    ASSERT_TRUE(view_->FindUser(others[i], &row));
    EXPECT_EQ(row.name, "u" + std::to_string(others[i]));
    EXPECT_LE(view_->cachedUsers(), kMaxUsers);
    ASSERT_TRUE(view_->IsMember(kTeaHouse, kAlice));
    // i % 10 cycles through the 10 groups made above.
    EXPECT_EQ(view_->CountMembers(30000 + static_cast<int32_t>(i % 10)), 1);
    EXPECT_LE(view_->cachedGroups(), kMaxGroups);
  }
  counts_.Reset();
  EXPECT_TRUE(view_->FindUser(kAlice, nullptr));
  EXPECT_TRUE(view_->IsMember(kTeaHouse, kAlice));
  EXPECT_EQ(counts_.reads.load(), 0) << "the user and the group read again and again were never pushed out";
  // A user pushed out is loaded again, and agrees with the engine.
  UserRow first;
  ASSERT_TRUE(view_->FindUser(others[0], &first));
  EXPECT_EQ(first.name, "u" + std::to_string(others[0]));
  // Loading the pushed-out user shows up as reads on the counting engine.
  EXPECT_GT(counts_.reads.load(), 0);
  EXPECT_LE(view_->cachedUsers(), kMaxUsers);
  ExpectAgreement("at the bound");
}

TEST_P(StoreViewTest, SeveralThreadsReadAndWriteAtOnce) {
  // Small bounds, so that loading and pushing out run all the time too.
  Open(4, 1);
  constexpr int kRounds = 300;
  std::atomic<bool> wrong{false};
  std::atomic<int> writersDone{0};
  std::vector<std::thread> threads;
  // Readers: every answer is one a writer may have left.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      int round = 0;
      // Readers run at least kRounds rounds and go on until both writers are done, so they overlap
      // all the writing.
      while (writersDone.load() < 2 || round < kRounds) {
        const int32_t a = kUsers[(round + t) % 6], b = kUsers[(round + 3) % 6];
        const int kind = view_->RelationKind(a, b);
        // Any kind a writer may leave lies in 1..127, or is -1 for none; 0 or anything outside
        // means a torn answer.
        if (kind == 0 || kind > 127 || kind < -1) wrong = true;
        UserRow row;
        if (!view_->FindUser(a, &row) || row.id != a) wrong = true;
        // Zhang's membership of the tea house comes from the roster and no thread changes it, so
        // it must always be there.
        if (!view_->IsMember(kTeaHouse, kZhang)) wrong = true;
        for (const Watcher& w : view_->Watchers(a)) {
          if (w.kind < 1 || w.kind > 127) wrong = true;
        }
        if (view_->CountRelations(a) < 0) wrong = true;
        ++round;
      }
    });
  }
  // Writers: relations flipping between two kinds, statuses, members.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Each pair's kind flips between 7 and 8; a failed write also counts as wrong.
      if (!view_->SetRelation(kUsers[i % 6], kUsers[(i + 1) % 6], i % 2 == 0 ? 7 : 8)) wrong = true;
      if (!view_->SetStatus(kUsers[i % 6], static_cast<int16_t>(i % 3), 0, "s" + std::to_string(i % 3))) wrong = true;
    }
    ++writersDone;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!view_->AddMember(kRaiders, kUsers[i % 6])) wrong = true;
      // Forgetting one user and, now and then, everything, while the other threads read and write,
      // so reloading runs alongside them.
      if (i % 10 == 0) view_->Forget({StoreChange::kUser, kUsers[i % 6]});
      if (i % 50 == 0) view_->ForgetAll();
    }
    ++writersDone;
  });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(wrong.load());
  // After the join every write is done, so memory and engine must agree exactly.
  ExpectAgreement("after the threads");
}

}  // namespace
}  // namespace server
}  // namespace natter
