#include "wire/block.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/test_hooks.h"
#include "socket_pair.h"
#include "wire/codec.h"

extern "C" const NatterTestHooks* natter_test_hooks(void);

namespace natter {
namespace {

std::string Contents(const TBlock& b) { return std::string(b.data, static_cast<size_t>(b.length)); }

// What a send watches and reports: its caller's go-on flag and give-up flag.
struct SendFlags {
  std::atomic<int32_t> keepWaiting{1};
  std::atomic<int32_t> gaveUp{0};
};

int32_t SendNow(TSockBlock& b, SendFlags& flags) {
  return b.Send(platform::RawTickCount(), flags.keepWaiting, flags.gaveUp);
}

std::string EncodeText(const std::string& bytes) {
  std::string out(static_cast<size_t>(SixBitEncodedLength(static_cast<uint32_t>(bytes.size()))) + 1, '\0');
  out.resize(static_cast<size_t>(SixBitEncode(bytes.data(), &out[0], static_cast<uint32_t>(bytes.size()),
                                              static_cast<int>(out.size()))));
  return out;
}

TEST(TBlock, Construction) {
  const struct {
    int32_t capacity;
    int32_t expectCapacity;
    bool hasBuffer;
  } cases[] = {{0, 0, false}, {-5, 0, false}, {1, 1, true}, {8192, 8192, true}};
  for (const auto& c : cases) {
    TBlock b(c.capacity);
    EXPECT_EQ(b.capacity, c.expectCapacity) << c.capacity;
    EXPECT_EQ(b.data != nullptr, c.hasBuffer) << c.capacity;
    EXPECT_EQ(b.owns, c.hasBuffer ? 1 : 0) << c.capacity;
    EXPECT_EQ(b.length, 0);
  }
  TBlock empty;
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.capacity, 0);
  EXPECT_EQ(empty.owns, 0);
}

TEST(TBlock, ViewAndCopy) {
  char foreign[] = "hello";
  TBlock view(foreign, 5);
  EXPECT_EQ(view.data, foreign);
  EXPECT_EQ(view.capacity, 5);
  EXPECT_EQ(view.length, 5);
  EXPECT_EQ(view.owns, 0);

  TBlock copy(view);
  EXPECT_NE(copy.data, foreign);
  EXPECT_EQ(copy.owns, 1);
  EXPECT_EQ(Contents(copy), "hello");
  EXPECT_EQ(copy.capacity, 16);
  foreign[0] = 'j';
  EXPECT_EQ(Contents(copy), "hello");

  TBlock none;
  TBlock copyOfNone(none);
  EXPECT_EQ(copyOfNone.data, nullptr);
  EXPECT_EQ(copyOfNone.length, 0);
}

TEST(TBlock, AppendGrowth) {
  const struct {
    int32_t startCapacity;  // 0: empty block
    int32_t startLength;
    int32_t append;
    int32_t expectCapacity;
  } cases[] = {
      {0, 0, 10, 16},          {0, 0, 16, 32},
      {0, 0, 0, 16},           {0, 0, 15, 16},
      {16, 10, 5, 16},         {16, 10, 6, 32},  // exact fit counts as not fitting
      {16, 0, 100, 128},       {8192, 8191, 1, 16384},
      {8192, 4000, 4191, 8192}, {4, 0, 3, 4},
      {4, 0, 4, 16},           // growth starts at 16 at least
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.startCapacity) + "/" + std::to_string(c.startLength) + " + " +
                 std::to_string(c.append));
    TBlock b(c.startCapacity);
    std::string before(static_cast<size_t>(c.startLength), 'a');
    if (c.startLength > 0) {
      ASSERT_EQ(b.Append(before.data(), c.startLength), c.startLength);
    }
    const std::string added(static_cast<size_t>(c.append), 'b');
    EXPECT_EQ(b.Append(added.data(), c.append), c.append);
    EXPECT_EQ(b.capacity, c.expectCapacity);
    EXPECT_EQ(b.owns, 1);
    EXPECT_EQ(Contents(b), before + added);
    EXPECT_LT(b.length, b.capacity);
  }
}

TEST(TBlock, AppendNullChangesNothing) {
  TBlock empty;
  EXPECT_EQ(empty.Append(nullptr, 10), 0);
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.capacity, 0);

  TBlock b(8);
  b.Append("abc", 3);
  char* const buffer = b.data;
  EXPECT_EQ(b.Append(nullptr, 3), 0);
  EXPECT_EQ(b.data, buffer);
  EXPECT_EQ(Contents(b), "abc");
}

// Growing a view copies it into an owned buffer and leaves the foreign bytes
// alone.
TEST(TBlock, AppendToViewGrowsIntoOwnBuffer) {
  char foreign[4] = {'w', 'x', 'y', 'z'};
  TBlock b(foreign, 4);
  EXPECT_EQ(b.Append("!", 1), 1);
  EXPECT_NE(b.data, foreign);
  EXPECT_EQ(b.owns, 1);
  EXPECT_EQ(b.capacity, 16);
  EXPECT_EQ(Contents(b), "wxyz!");
  EXPECT_EQ(std::string(foreign, 4), "wxyz");
}

// Appending a block's own bytes to it stays correct when it has to grow.
TEST(TBlock, AppendOwnBytes) {
  TBlock b;
  b.Append("0123456789", 10);
  b.Append(b.data, b.length);
  EXPECT_EQ(Contents(b), "01234567890123456789");
}

TEST(TBlock, AppendStringAndNumber) {
  TBlock b;
  b.AppendString("");
  EXPECT_EQ(b.data, nullptr) << "an empty text allocates nothing";
  b.AppendString(nullptr);
  EXPECT_EQ(b.data, nullptr);

  const struct {
    int32_t value;
    const char* text;
  } numbers[] = {{7, "7"}, {-12, "-12"}, {0, "0"}, {2147483647, "2147483647"}, {INT32_MIN, "-2147483648"}};
  for (const auto& n : numbers) {
    TBlock t;
    t.AppendString("#").AppendNumber(n.value).AppendString("!");
    EXPECT_EQ(Contents(t), std::string("#") + n.text + "!");
  }
}

TEST(TBlock, ReleaseAttachResetClear) {
  TBlock b(32);
  b.Append("abc", 3);
  b.Clear();
  EXPECT_EQ(b.length, 0);
  EXPECT_EQ(b.capacity, 32);

  char* const owned = b.data;
  b.Reset(32);
  EXPECT_EQ(b.data, owned) << "an owned buffer of the same size is reused";
  b.Reset(64);
  EXPECT_EQ(b.capacity, 64);
  EXPECT_EQ(b.owns, 1);
  EXPECT_EQ(b.length, 0);

  char foreign[12];
  memset(foreign, 'f', sizeof foreign);
  b.Attach(foreign, 12);
  EXPECT_EQ(b.data, foreign);
  EXPECT_EQ(b.capacity, 12);
  EXPECT_EQ(b.owns, 0);
  b.Reset(12);  // a foreign buffer is let go even when the size matches
  EXPECT_NE(b.data, foreign);
  EXPECT_EQ(b.owns, 1);
  EXPECT_EQ(b.capacity, 12);
  EXPECT_EQ(std::string(foreign, 12), std::string(12, 'f'));

  b.Release();
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.capacity, 0);
  EXPECT_EQ(b.length, 0);
  EXPECT_EQ(b.owns, 0);
}

TEST(UserGlobeBlock, FirstInFirstOut) {
  UserGlobeBlock pool;
  UserGlobeBlock::UserBlock* out = nullptr;
  EXPECT_FALSE(pool.Take(out));

  auto* first = new UserGlobeBlock::UserBlock();
  auto* second = new UserGlobeBlock::UserBlock();
  EXPECT_EQ(first->capacity, 8192);
  pool.Put(first);
  pool.Put(second);
  EXPECT_EQ(pool.count, 2);

  // Take, take, put first, put second: the next take gives the first back.
  UserGlobeBlock::UserBlock* a = nullptr;
  UserGlobeBlock::UserBlock* b = nullptr;
  ASSERT_TRUE(pool.Take(a));
  ASSERT_TRUE(pool.Take(b));
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, second);
  EXPECT_EQ(pool.count, 0);
  EXPECT_FALSE(pool.Take(out));
  pool.Put(a);
  pool.Put(b);
  ASSERT_TRUE(pool.Take(out));
  EXPECT_EQ(out, first);
  pool.Put(out);
  ASSERT_TRUE(pool.Take(out));
  EXPECT_EQ(out, second);
  pool.Put(out);
  EXPECT_EQ(pool.count, 2);
  // The pool frees both at destruction (checked by the sanitizer builds).
}

TEST(EncodeToPooledBlock, EncodesIntoPooledBlocks) {
  UserGlobeBlock pool;
  EXPECT_EQ(EncodeToPooledBlock(pool, "abc", 0), nullptr);
  EXPECT_EQ(pool.count, 0) << "0 bytes leave the pool alone";

  UserGlobeBlock::UserBlock* b = EncodeToPooledBlock(pool, "abc", 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Contents(*b), "=VUm");
  EXPECT_EQ(b->data[4], '\0');
  EXPECT_EQ(b->capacity, 8192);

  TBlock out;
  out.AppendString("#").AppendPooled(pool, b).AppendPooled(pool, nullptr).AppendString("!");
  EXPECT_EQ(Contents(out), "#=VUm!");
  EXPECT_EQ(pool.count, 1);
  EXPECT_EQ(EncodeToPooledBlock(pool, "ab", 2), b) << "the idle block is reused";
  pool.Put(b);
}

TEST(EncodeToPooledBlock, GrowsForLongInput) {
  const struct {
    uint32_t n;
    int32_t capacity;
  } cases[] = {{6143, 8192}, {6144, 16384}, {30000, 65536}};
  for (const auto& c : cases) {
    UserGlobeBlock pool;  // fresh 8192-byte blocks
    const std::string in(c.n, 'q');
    UserGlobeBlock::UserBlock* b = EncodeToPooledBlock(pool, in.data(), c.n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, c.capacity) << c.n;
    EXPECT_EQ(b->length, SixBitEncodedLength(c.n));
    EXPECT_EQ(b->data[b->length], '\0');
    EXPECT_EQ(Contents(*b), EncodeText(in));
    pool.Put(b);
    // A grown block keeps its size in the pool.
    UserGlobeBlock::UserBlock* again = EncodeToPooledBlock(pool, "x", 1);
    EXPECT_EQ(again, b);
    EXPECT_EQ(again->capacity, c.capacity);
    pool.Put(again);
  }
}

TEST(DecodeBlockInto, IntoCallersBuffer) {
  const struct {
    size_t bytes;          // decoded size of the field
    bool intoCaller;       // lands in the caller's 32-byte buffer
    int32_t capacity;      // target's capacity afterwards
    bool nul;              // a NUL follows the decoded bytes
  } cases[] = {
      {31, true, 32, true},
      {32, true, 32, false},   // 43 characters: exact fit, no NUL
      {33, false, 64, true},   // 44 characters: the caller's buffer stays as it was
      {100, false, 128, true},
      {0, true, 32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string value(c.bytes, '\0');
    for (size_t i = 0; i < c.bytes; ++i) value[i] = static_cast<char>('A' + i % 26);
    const std::string text = EncodeText(value);
    TBlock source(text.data(), static_cast<int32_t>(text.size()));

    char buffer[33];
    memset(buffer, '*', sizeof buffer);
    TBlock target;
    target.Attach(buffer, 32);
    EXPECT_EQ(DecodeBlockInto(source, target), static_cast<int32_t>(c.bytes));
    EXPECT_EQ(target.length, static_cast<int32_t>(c.bytes));
    EXPECT_EQ(target.capacity, c.capacity);
    EXPECT_EQ(target.data == buffer, c.intoCaller);
    EXPECT_EQ(Contents(target), value);
    if (c.nul) {
      EXPECT_EQ(target.data[c.bytes], '\0');
    }
    if (c.intoCaller) {
      EXPECT_EQ(buffer[32], '*');
    } else {
      EXPECT_EQ(target.owns, 1);
      EXPECT_EQ(std::string(buffer, 33), std::string(33, '*'));
    }
  }
}

TEST(TSockBlock, SendWritesOneCall) {
  test_support::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  TSockBlock b(64);
  EXPECT_EQ(b.socket.Get(), platform::kNoSocket);
  b.socket.Set(pair.near());

  SendFlags flags;
  b.Append("#1abc!", 6);
  EXPECT_EQ(SendNow(b, flags), 6);
  EXPECT_EQ(pair.ReadFar(), "#1abc!");

  // length 0: the bytes up to the first NUL.
  memcpy(b.data, "text\0more", 9);
  b.length = 0;
  EXPECT_EQ(SendNow(b, flags), 4);
  EXPECT_EQ(pair.ReadFar(), "text");

  // Through the socket holder directly.
  EXPECT_EQ(b.socket.Send("xyz\0", 0), 3);
  EXPECT_EQ(b.socket.Send("xyz\0", 4), 4);
  EXPECT_EQ(pair.ReadFar(), std::string("xyzxyz\0", 7));
}

TEST(TSockBlock, SendWithoutSocketFails) {
  msUserDataBlock b(16);
  b.Append("abc", 3);
  SendFlags flags;
  EXPECT_LT(SendNow(b, flags), 0);
  EXPECT_EQ(flags.gaveUp.load(), 0) << "an error is no giving up";
}

// A peer that takes nothing more: the send waits for room in short steps and
// gives up when its caller stops it or the time limit has passed, letting go of
// the connection it cut a frame short on.
TEST(TSockBlock, SendToAPeerThatStoppedReadingGivesUp) {
  const struct {
    const char* name;
    int32_t keepWaiting;
    uint32_t minElapsed;  // real ms the send waited at least
    uint32_t maxElapsed;  // ... and at most (a generous ceiling)
  } cases[] = {
      {"while running: after the time limit", 1, kSendLimitMs, kSendLimitMs + 20000},
      {"while stopping: at once", 0, 0, 20000},
  };
  const std::string big(8 << 20, 'x');  // far more than the pair buffers
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::SocketPair pair;  // the far end never reads
    ASSERT_TRUE(pair.ok());
    TSockBlock b(1);
    b.socket.Set(pair.near());
    b.Append(big.data(), static_cast<int32_t>(big.size()));
    SendFlags flags;
    flags.keepWaiting = c.keepWaiting;
    const uint32_t start = platform::RawTickCount();
    EXPECT_EQ(b.Send(start, flags.keepWaiting, flags.gaveUp), -1);
    const uint32_t elapsed = platform::RawTickCount() - start;
    EXPECT_GE(elapsed, c.minElapsed);
    EXPECT_LE(elapsed, c.maxElapsed);
    EXPECT_EQ(b.socket.Get(), platform::kNoSocket) << "the connection is let go";
    EXPECT_EQ(flags.gaveUp.load(), 1);
    EXPECT_LT(SendNow(b, flags), 0) << "later sends fail at once";
    // The far end finds the stream ended after the bytes that went out.
    const std::string got = pair.ReadFar();
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), big.size());
    char c1;
    EXPECT_EQ(recv(static_cast<int>(pair.far()), &c1, 1, 0), 0) << "the near end was shut down";
  }
}

// A frame far larger than the socket buffers goes out whole while the peer
// reads (the test clock frozen: the waits for room do not move it).
TEST(TSockBlock, SendWaitsForRoomWhileThePeerReads) {
  test_support::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  TSockBlock b(1);
  b.socket.Set(pair.near());
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  b.Append(big.data(), static_cast<int32_t>(big.size()));
  const NatterTestHooks* hooks = natter_test_hooks();
  hooks->set_frozen(1);
  SendFlags flags;
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < big.size()) {
      const ssize_t r = recv(static_cast<int>(pair.far()), buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
  });
  EXPECT_EQ(SendNow(b, flags), static_cast<int32_t>(big.size()));
  reader.join();
  hooks->set_frozen(0);
  EXPECT_TRUE(got == big) << "every byte, in order";
  EXPECT_EQ(b.socket.Get(), pair.near());
  EXPECT_EQ(flags.gaveUp.load(), 0);
}

TEST(TSockBlock, ReceiveOverwritesAndLeavesRoom) {
  test_support::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  TSockBlock b(8);
  b.socket.Set(pair.near());
  b.Append("old", 3);

  pair.WriteFar("0123456789");
  EXPECT_EQ(b.Receive(), 7) << "at most capacity - 1 bytes";
  EXPECT_EQ(Contents(b), "0123456");
  EXPECT_EQ(b.Receive(), 3);
  EXPECT_EQ(Contents(b), "789");

  pair.CloseFar();
  EXPECT_EQ(b.Receive(), 0);
  EXPECT_EQ(b.length, 0);

  b.socket.Set(platform::kNoSocket);
  EXPECT_LT(b.Receive(), 0);
  EXPECT_LT(b.length, 0);
  // A block left with a negative length by a failed receive appends from 0.
  EXPECT_EQ(b.Append("x", 1), 1);
  EXPECT_EQ(Contents(b), "x");
}

}  // namespace
}  // namespace natter
