// The word filter: normalisation, masking and refusing over a table of texts
// and lists, masks carried back to the GBK bytes, loading and reloading list
// files; and end to end, texts, group texts and profiles filtered by the real
// server while its lists are reloaded under chatting players.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "harness.h"
#include "server/filter/word_filter.h"
#include "server/ops/operations.h"
#include "server/store/store.h"
#include "text/gbk.h"
#include "wire/protocol.h"

namespace natter {
namespace server_test {
namespace {

using server::FilterMode;
using server::WordAutomaton;
using server::WordFilters;

// Builds one word list by value; the words are moved in, so the caller's vector is left in a valid
// but unspecified state.
WordAutomaton::List MakeList(const std::string& name, FilterMode mode, std::vector<std::string> words) {
  WordAutomaton::List l;
  l.name = name;
  l.mode = mode;
  l.words = std::move(words);
  return l;
}

// Masks and refusals, texts given in UTF-8 and checked as the server checks
// them: in GBK and UTF-8 together.
TEST(WordFilter, MasksAndRefusesAfterNormalisation) {
  // The lists keep their order, and a verdict's refusedBy is an index into them. Here 0 is "rude"
  // and 1 is "banned", which the check below turns back into a name through filter.list().
  const WordAutomaton filter({
      MakeList("rude", FilterMode::kMask, {"bad", "坏蛋", "傻瓜", "he", "hello"}),
      MakeList("banned", FilterMode::kRefuse, {"外挂", "cheat code"}),
  });
  // One row per case: the input text, the text expected after filtering, and the list expected to
  // refuse it, if any.
  struct Case {
    const char* what;
    const char* text;
    const char* after;     // the text delivered (unchanged when refused)
    const char* refusedBy;  // or null
  } const cases[] = {
      {"no word", "good morning", "good morning", nullptr},
      {"a word", "you are bad", "you are ***", nullptr},
      {"upper case", "BaD luck", "*** luck", nullptr},
      {"full-width letters", "ｂａｄ day", "*** day", nullptr},
      {"full-width capitals", "ＢＡＤ", "***", nullptr},
      {"spaces between the letters", "b a d", "* * *", nullptr},
      {"punctuation between the letters", "b.a-d!", "*.*-*!", nullptr},
      {"Chinese word", "你这个坏蛋!", "你这个**!", nullptr},
      {"Chinese with an ideographic space and a full-width comma", "坏　蛋，傻,瓜", "*　*，*,*", nullptr},
      {"words inside one another", "hello", "*****", nullptr},
      {"overlapping words", "hehello", "*******", nullptr},
      {"a word inside another text word", "badge", "***ge", nullptr},
      {"refused", "卖外挂", "卖外挂", "banned"},
      {"refused across spaces and case", "CHEAT-code now", "CHEAT-code now", "banned"},
      {"refusal wins over a mask", "bad 外 挂", "bad 外 挂", "banned"},
      {"separators only", "...  !!", "...  !!", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both encodings of the same text go to Apply, which edits them in place. A case whose GBK
    // form comes out empty is stopped here rather than compared.
    std::string utf8 = c.text, gbk = Gbk(c.text);
    ASSERT_FALSE(gbk.empty());
    // The verdict reports a refusal as a list index, or -1 for none, and separately whether
    // anything was masked.
    const WordAutomaton::Verdict v = filter.Apply(&gbk, &utf8);
    if (c.refusedBy != nullptr) {
      ASSERT_GE(v.refusedBy, 0);
      EXPECT_EQ(filter.list(static_cast<size_t>(v.refusedBy)).name, c.refusedBy);
      EXPECT_FALSE(v.masked);
    } else {
      EXPECT_EQ(v.refusedBy, -1);
      // The masked flag must be set exactly when the text changed. For example, "...  !!" holds
      // only separators, so it stays as it is and masked is false.
      EXPECT_EQ(v.masked, std::string(c.text) != c.after);
    }
    EXPECT_EQ(utf8, c.after);
    // The GBK bytes carry the same mask: each masked character, one or two
    // bytes, is one "*", every other byte is as it came.
    EXPECT_EQ(gbk, Gbk(c.after));
    std::string back;
    // Decoding the masked GBK bytes must give the expected UTF-8 text again, so masking never
    // leaves half a two-byte character behind.
    ASSERT_TRUE(text::GbkToUtf8(gbk.data(), gbk.size(), &back));
    EXPECT_EQ(back, c.after);
  }
}

// With the third argument true, every GBK byte of a masked character becomes "*". "坏蛋" is two
// characters of two bytes each, so it turns into "****", while "bad" turns into "***"; the size of
// the buffer never changes.
TEST(WordFilter, KeepingTheWidthMasksEachGbkByte) {
  const WordAutomaton filter({MakeList("rude", FilterMode::kMask, {"坏蛋", "bad"})});
  std::string utf8 = "a坏蛋 bad", gbk = Gbk(utf8);
  const size_t size = gbk.size();
  filter.Apply(&gbk, &utf8, true);
  EXPECT_EQ(gbk, "a**** ***");
  EXPECT_EQ(gbk.size(), size);
}

// NormaliseChar folds case and full width to one lower-case form and returns 0 for characters the
// matcher skips: spaces, punctuation and symbols such as ★.
TEST(WordFilter, NormalisationFoldsAndSkips) {
  struct Case {
    char32_t in, out;
  } const cases[] = {
      {U'A', U'a'},   {U'z', U'z'},   {U'Ａ', U'a'},  {U'ｚ', U'z'},  {U'５', U'5'},   {U'É', U'é'},
      {U'Ω', U'ω'},   {U'Д', U'д'},   {U'中', U'中'}, {U' ', 0},      {U'　', 0},      {U'，', 0},
      {U'。', 0},     {U'、', 0},     {U'！', 0},     {U'-', 0},      {U'…', 0},       {U'\t', 0},
      {U'★', 0},      {U'《', 0},
  };
  // The code point is streamed as a number so that a failing case names its character.
  for (const Case& c : cases) EXPECT_EQ(server::NormaliseChar(c.in), c.out) << static_cast<uint32_t>(c.in);
}

TEST(WordFilter, ManyWordsAreFoundInOnePass) {
  // Words sharing prefixes and suffixes, so failure links matter.
  std::vector<std::string> words;
  // This gives 2000 words, from "w0x" to "w1999x". They share prefixes and suffixes, together with
  // the three overlapping words below.
  for (int i = 0; i < 2000; ++i) words.push_back("w" + std::to_string(i) + "x");
  words.push_back("abcd");
  words.push_back("bc");
  words.push_back("cde");
  const WordAutomaton filter({MakeList("many", FilterMode::kMask, words)});
  // The text is ASCII only, so its GBK bytes are the same as its UTF-8 bytes.
  std::string utf8 = "w17x w1999x w20000x abcde", gbk = utf8;
  filter.Apply(&gbk, &utf8);
  // "w2000x" is no word (only up to 1999); "abcde" holds abcd, bc and cde.
  EXPECT_EQ(utf8, "**** ****** w20000x *****");
}

// The temporary stream is closed at the end of the statement, so the file is complete on disk
// before the path is returned for chaining.
std::string WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

TEST(WordFilter, ListsLoadFromFilesAndAFailedReloadKeepsThem) {
  TempDir dir;
  // The file has a comment line, a CRLF ending, a blank line and a word with leading spaces. Only
  // "bad" and "坏蛋" count as words, as the "2 words" check below confirms.
  const std::string rude = WriteFile(dir.path() + "/rude.txt", "\xEF\xBB\xBF# words to mask\nbad\r\n\n  坏蛋\n");
  const std::string banned = WriteFile(dir.path() + "/banned.list", "外挂\n");
  server::WordListSpec a, b;
  std::string why;
  // A spec has the form "mode:path". The list takes its name from the file name without its
  // extension, so "rude.txt" becomes "rude" and "banned.list" becomes "banned".
  ASSERT_TRUE(server::ParseWordListSpec("mask:" + rude, &a, &why));
  ASSERT_TRUE(server::ParseWordListSpec("refuse:" + banned, &b, &why));
  EXPECT_EQ(a.name, "rude");
  EXPECT_EQ(b.name, "banned");
  // An unknown mode and an empty path are both rejected.
  EXPECT_FALSE(server::ParseWordListSpec("block:" + banned, &b, &why));
  EXPECT_FALSE(server::ParseWordListSpec("mask:", &b, &why));

  WordFilters filters({a, b});
  // Load reads every list in the specs; Describe gives one line per list, in spec order.
  ASSERT_TRUE(filters.Load(&why)) << why;
  const std::vector<std::string> lists = filters.Describe();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], "rude mask 2 words");
  EXPECT_EQ(lists[1], "banned refuse 1 words");
  std::string t = "bad 坏 蛋";
  EXPECT_TRUE(filters.current()->ApplyUtf8(&t).masked);
  EXPECT_EQ(t, "*** * *");

  // The old automaton stays usable by whoever holds it while a new one is in force.
  const std::shared_ptr<const WordAutomaton> before = filters.current();
  WriteFile(rude, "worse\n");
  ASSERT_TRUE(filters.Load(&why)) << why;
  t = "bad worse";
  filters.current()->ApplyUtf8(&t);
  EXPECT_EQ(t, "bad *****");
  t = "bad worse";
  // The old automaton still masks "bad", which the new list no longer holds.
  before->ApplyUtf8(&t);
  EXPECT_EQ(t, "*** worse");

  // Not UTF-8, or gone: nothing changes.
  WriteFile(rude, "ok\n\xB0\xA1\n");
  EXPECT_FALSE(filters.Load(&why));
  EXPECT_NE(why.find("rude.txt:2: not UTF-8"), std::string::npos) << why;
  // Once one file is missing, the whole load fails.
  unlink(banned.c_str());
  EXPECT_FALSE(filters.Load(&why));
  t = "worse";
  filters.current()->ApplyUtf8(&t);
  EXPECT_EQ(t, "*****");

  // A list handed over in memory, counted in the metrics by name.
  ASSERT_TRUE(filters.Replace("api", FilterMode::kRefuse, {"spam"}, &why));
  t = "SPAM";
  EXPECT_GE(filters.current()->ApplyUtf8(&t).refusedBy, 0);
  const std::map<std::string, double> samples = Samples("\r\n\r\n" + filters.RenderMetrics());
  EXPECT_EQ(samples.at("natter_filter_texts_total{list=\"api\",action=\"refused\"}"), 1);
  // 4 counts the masking ApplyUtf8 calls above: one each at the first check, the "worse" check,
  // the check through the old automaton, and the check after the failed loads. The old and new
  // automatons therefore feed the same counters.
  EXPECT_EQ(samples.at("natter_filter_texts_total{list=\"rude\",action=\"masked\"}"), 4);
  EXPECT_EQ(samples.at("natter_filter_words{list=\"rude\"}"), 1);
  EXPECT_EQ(samples.at("natter_filter_words{list=\"api\"}"), 1);
  // The two failed loads are the one with the bad file and the one with the missing file.
  EXPECT_EQ(samples.at("natter_filter_loads_total{result=\"failed\"}"), 2);
}

// ---- End to end ------------------------------------------------------------------

constexpr int32_t kZhang = 10001, kAlice = 10005, kBob = 10006;
constexpr int32_t kRaiders = 20002;

// Finds a sample user's login key, or 0 when the id is not among the samples.
uint32_t KeyOf(int32_t id) {
  for (const server::SampleUser& u : server::SampleUsers()) {
    if (u.id == id) return u.key;
  }
  return 0;
}

// The keepalive round trip confirms that the server has handled the login before the client is
// used.
std::unique_ptr<Client> Online(ServerThread& server, int32_t id) {
  std::unique_ptr<Client> c(new Client(server.port()));
  EXPECT_TRUE(c->Login(id, KeyOf(id))) << id;
  c->Send(H(0, C2S_KEEPALIVE));
  EXPECT_TRUE(c->Wait(S2C_KEEPALIVE_ANSWER)) << id;
  return c;
}

// The segment points into the caller's string without copying it, so the string must outlive the
// send.
FrameSegment Seg(const std::string& bytes) { return {bytes.data(), static_cast<uint32_t>(bytes.size()), false}; }

class FilterE2E : public ::testing::Test {
 protected:
  // The server starts with one masking list and one refusing list. Metrics are served on a
  // loopback port the kernel picks, and the rate limits are raised so that bursts of test messages
  // are not throttled.
  void SetUp() override {
    rude_ = WriteFile(dir_.path() + "/rude.txt", "bad\n坏蛋\n");
    banned_ = WriteFile(dir_.path() + "/banned.txt", "外挂\n");
    server::ServerOptions o;
    server::WordListSpec spec;
    std::string why;
    ASSERT_TRUE(server::ParseWordListSpec("mask:" + rude_, &spec, &why));
    o.wordLists.push_back(spec);
    ASSERT_TRUE(server::ParseWordListSpec("refuse:" + banned_, &spec, &why));
    o.wordLists.push_back(spec);
    o.metricsAddress = "127.0.0.1";
    o.metricsPort = 0;
    o.chatBurst = o.frameBurst = 100000;
    o.chatPerSecond = o.framePerSecond = 100000;
    server_.reset(new ServerThread(o));
    ASSERT_TRUE(server_->Start()) << server_->error();
  }
  TempDir dir_;
  std::string rude_, banned_;
  std::unique_ptr<ServerThread> server_;
};

TEST_F(FilterE2E, TextsGroupTextsAndProfilesAreFiltered) {
  auto alice = Online(*server_, kAlice);
  auto bob = Online(*server_, kBob);
  Frame f;

  // Upper case, hyphens and spaces between the letters do not hide the words. Only the matched
  // characters become stars.
  alice->Chat(kBob, Gbk("you B-A-D 坏 蛋!"));
  ASSERT_TRUE(bob->Wait(S2C_CHAT_TEXT, &f));
  EXPECT_EQ(f.Text(), Gbk("you *-*-* * *!"));

  // A refused text reaches nobody; the sender gets an error whose subject is the addressee.
  alice->Chat(kBob, Gbk("卖外挂"));
  ASSERT_TRUE(alice->Wait(S2C_ERROR, &f));
  EXPECT_EQ(f.h.arg3, 12);
  EXPECT_EQ(f.h.subjectId, kBob);
  EXPECT_TRUE(bob->Quiet(S2C_CHAT_TEXT));

  const std::string group = Gbk("ｂａｄ raid");
  // A group text is sent to the group id, and bob receives it as a member.
  alice->Send(H(kRaiders, C2S_ID_TEXT_6019), {Seg(group)});
  ASSERT_TRUE(bob->Wait(S2C_CHAT_TEXT, &f));
  EXPECT_EQ(f.Text(), Gbk("*** raid"));
  const std::string banned = Gbk("外 挂 raid");
  alice->Send(H(kRaiders, C2S_ID_TEXT_6019), {Seg(banned)});
  ASSERT_TRUE(alice->Wait(S2C_ERROR, &f));
  EXPECT_EQ(f.h.arg3, 12);
  EXPECT_EQ(f.h.subjectId, kRaiders);

  // Kept for an offline user: masked as well.
  alice->Chat(kZhang, Gbk("bad news"));
  // Messages on one connection are handled in order, so the keepalive answer shows that the chat
  // before it was stored.
  alice->Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(alice->Wait(S2C_KEEPALIVE_ANSWER));
  const std::vector<server::StoredText> kept = server_->group().store().KeptTexts(kZhang);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, "*** news");

  // The texts of a profile, masked in place; a refused one is not stored.
  std::string profile = server::DefaultProfile(kAlice, "alice");
  const std::string motto = Gbk("坏蛋 here");
  // The motto is written into the profile at byte offset 64.
  profile.replace(64, motto.size(), motto);
  alice->Send(H(0, C2S_OWN_PROFILE), {Seg(profile)});
  alice->Send(H(0, C2S_KEEPALIVE));
  ASSERT_TRUE(alice->Wait(S2C_KEEPALIVE_ANSWER));
  server::UserRow row;
  ASSERT_TRUE(server_->group().store().FindUser(kAlice, &row));
  // The profile is masked one star per GBK byte: "坏蛋" takes 4 bytes and becomes "****", so its
  // layout is unchanged.
  EXPECT_EQ(row.profile.substr(64, motto.size()), "**** here");
  EXPECT_EQ(row.profile.substr(0, 64), profile.substr(0, 64));
  std::string refused = profile;
  // "外挂" takes the 4 bytes at offset 100.
  refused.replace(100, 4, Gbk("外挂"));
  alice->Send(H(0, C2S_OWN_PROFILE), {Seg(refused)});
  ASSERT_TRUE(alice->Wait(S2C_ERROR, &f));
  EXPECT_EQ(f.h.arg3, 12);
  ASSERT_TRUE(server_->group().store().FindUser(kAlice, &row));
  // Those bytes are still zero, so the refused profile was not stored.
  EXPECT_EQ(row.profile.substr(100, 4), std::string(4, '\0'));

  const std::map<std::string, double> samples = Samples(HttpGet(server_->metricsPort(), "/metrics"));
  // Masked: a private, a group and a kept text, the profile, and the refused
  // profile's motto on the way to its refusal.
  EXPECT_EQ(samples.at("natter_filter_texts_total{list=\"rude\",action=\"masked\"}"), 5);
  // Three texts were refused: the private text, the group text and the profile.
  EXPECT_EQ(samples.at("natter_filter_texts_total{list=\"banned\",action=\"refused\"}"), 3);
  EXPECT_EQ(samples.at("natter_filter_words{list=\"rude\"}"), 2);
}

TEST_F(FilterE2E, NamesStatusAndGroupTextsThatOperationsWriteGoThroughTheLists) {
  // The operations run against the first event loop of the started server.
  server::Operations ops(&server_->group().loop(0));
  const server::Actor actor{"test"};
  server::Store& store = server_->group().store();
  server::UserRow user;
  server::GroupRow group;

  EXPECT_TRUE(ops.RenameUser(actor, kAlice, "Bad_Girl").ok());
  ASSERT_TRUE(store.FindUser(kAlice, &user));
  // The case is folded before matching, and "_" is left unmasked.
  EXPECT_EQ(user.name, "***_Girl");
  EXPECT_TRUE(ops.SetStatusText(actor, kAlice, "坏蛋 here").ok());
  ASSERT_TRUE(store.FindUser(kAlice, &user));
  EXPECT_EQ(user.statusText, "** here");
  EXPECT_TRUE(ops.RenameGroup(actor, kRaiders, "BAD raiders").ok());
  EXPECT_TRUE(ops.SetGroupText(actor, kRaiders, "no 坏蛋").ok());
  ASSERT_TRUE(store.FindGroup(kRaiders, &group));
  EXPECT_EQ(group.name, "*** raiders");
  EXPECT_EQ(group.text, "no **");
  // A profile's texts, as the profile request's: masked in place, its layout
  // kept.
  auto profileWith = [](const std::string& utf8) {
    std::string bytes(4, '\x01');
    bytes += Gbk(utf8);
    bytes.resize(server::kProfileSize, '\0');
    return bytes;
  };
  const server::OpResult<std::string> masked = ops.SetProfile(actor, kAlice, profileWith("my BAD day"));
  ASSERT_TRUE(masked.ok()) << masked.status.message;
  EXPECT_EQ(masked.value, profileWith("my *** day"));
  ASSERT_TRUE(store.FindUser(kAlice, &user));
  EXPECT_EQ(user.profile, profileWith("my *** day"));
  EXPECT_EQ(ops.GetProfile(kAlice).value, profileWith("my *** day"));

  // Each operation runs when the array is built, in order, and every one must be refused.
  struct Refused {
    const char* what;
    server::OpStatus status;
  } const refused[] = {
      {"name", ops.RenameUser(actor, kAlice, "外挂王")},
      {"status text", ops.SetStatusText(actor, kAlice, "卖外挂")},
      {"group name", ops.RenameGroup(actor, kRaiders, "外挂")},
      {"group text", ops.SetGroupText(actor, kRaiders, "外 挂")},
      {"new group", ops.CreateGroup(actor, server::GroupInfo{30001, kAlice, "ok", "外挂", {}})},
      {"profile", ops.SetProfile(actor, kAlice, profileWith("卖外挂")).status},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(r.status.code, server::OpCode::kBadInput) << r.what;
    EXPECT_NE(r.status.message.find("word list banned refuses it"), std::string::npos) << r.what << r.status.message;
  }
  ASSERT_TRUE(store.FindUser(kAlice, &user));
  EXPECT_EQ(user.name, "***_Girl") << "unchanged by the refusals";
  EXPECT_EQ(user.profile, profileWith("my *** day")) << "unchanged by the refusals";
  // A null row pointer only asks whether the group exists.
  EXPECT_FALSE(store.FindGroup(30001, nullptr));
}

TEST_F(FilterE2E, ListsAreReloadedWhilePlayersChat) {
  auto alice = Online(*server_, kAlice);
  auto bob = Online(*server_, kBob);
  // alice writes without pause (at most 20 texts ahead of bob) while the list
  // changes under her: every text arrives, each masked whole by the old list
  // or the new one, and texts written after the reload meet the new one.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, got{0};
  std::thread writer([&] {
    while (!stop.load()) {
      if (sent.load() - got.load() >= 20) {
        std::this_thread::yield();
        continue;
      }
      alice->Chat(kBob, Gbk("bad worse " + std::to_string(sent.load())));
      ++sent;
    }
  });
  int old = 0, both = 0;
  // The lambda reads bob's texts until enough() holds or a wait fails. The 10-byte prefix tells
  // which list masked each text: "*** worse " means the old list, "*** ***** " the new one.
  auto take = [&](const std::function<bool()>& enough) {
    Frame f;
    while (!enough() && bob->Wait(S2C_CHAT_TEXT, &f)) {
      const std::string t = f.Text();
      ++got;
      if (t.compare(0, 10, Gbk("*** worse ")) == 0) ++old;
      if (t.compare(0, 10, Gbk("*** ***** ")) == 0) ++both;
    }
  };
  // 50 texts masked by the old list must arrive before the file changes.
  take([&] { return old >= 50; });
  WriteFile(rude_, "bad\nworse\n");
  EXPECT_NE(server_->Admin("reload").find("word lists reloaded: 2 lists\n  rude mask 2 words"), std::string::npos);
  take([&] { return both >= 50; });
  stop.store(true);
  writer.join();
  // After the writer stops, the texts still in flight are drained.
  take([&] { return got.load() >= sent.load(); });
  EXPECT_EQ(got.load(), sent.load()) << "no text lost";
  // A text masked only partly by the new list would match neither prefix.
  EXPECT_EQ(old + both, got.load()) << "each text met one list or the other, whole";
  EXPECT_GE(old, 50);
  EXPECT_GE(both, 50);
  // A reload that fails leaves the lists in force.
  WriteFile(rude_, "\xB0\xA1\n");
  EXPECT_NE(server_->Admin("reload").find("not reloaded"), std::string::npos);
  alice->Chat(kBob, Gbk("worse"));
  Frame f;
  ASSERT_TRUE(bob->Wait(S2C_CHAT_TEXT, &f));
  EXPECT_EQ(f.Text(), "*****");
}

}  // namespace
}  // namespace server_test
}  // namespace natter
