/*
 * Checks that a shared pointer can be replaced by one thread while others load it. Values count
 * themselves in an `alive` counter, so each test can tell both what a reader sees and when a
 * replaced value is destroyed.
 */
#include "thread/published_pointer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Counts the values alive, so a test sees that replaced ones are let go.
struct Value {
  // Both fields get the same number, so a reader that finds them unequal has seen a half-built or
  // destroyed value.
  explicit Value(int n, std::atomic<int>& alive) : first(n), second(n), m_Alive(alive) { ++m_Alive; }
  ~Value() { --m_Alive; }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  int first;
  int second;

 private:
  std::atomic<int>& m_Alive;
};

TEST(PublishedPointer, ReadersSeeWholeValuesWhileAWriterReplacesThem) {
  std::atomic<int> alive{0};
  PublishedPointer<const Value> published(std::make_shared<const Value>(0, alive));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      while (!stop.load()) {
        const std::shared_ptr<const Value> value = published.load();
        // Stored numbers only rise, so a null, a mismatched pair or a step backwards all count as
        // torn.
        if (!value || value->first != value->second || value->first < last) ++torn;
        last = value ? value->first : last;
        ++reads;
      }
    });
  }
  // Replace until every reader has had its share of reads.
  int n = 0;
  while (reads.load() < 20000) published.store(std::make_shared<const Value>(++n, alive));
  for (int i = 0; i < 1000; ++i) published.store(std::make_shared<const Value>(++n, alive));
  stop = true;
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(published.load()->first, n);
  EXPECT_EQ(alive.load(), 1) << "every replaced value is let go once no reader holds it";
}

TEST(PublishedPointer, AReaderKeepsItsCopyAfterTheStoreThatReplacedIt) {
  std::atomic<int> alive{0};
  PublishedPointer<const Value> published(std::make_shared<const Value>(1, alive));
  const std::shared_ptr<const Value> held = published.load();
  published.store(std::make_shared<const Value>(2, alive));
  EXPECT_EQ(held->first, 1);
  // Two values live here: the replaced one, kept by `held`, and the one just published.
  EXPECT_EQ(alive.load(), 2);
  published.store(nullptr);
  EXPECT_EQ(published.load(), nullptr);
  // Storing null let go of value 2, which nobody held; value 1 lives on through `held`.
  EXPECT_EQ(alive.load(), 1);
}

}  // namespace
