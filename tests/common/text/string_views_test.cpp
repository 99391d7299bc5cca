/*
 * Checks that splitting keeps empty pieces and returns views into the source text, and that
 * joining puts separators only between neighbours.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/string_views.h"

namespace {

using Views = std::vector<std::string_view>;

TEST(SplitView, KeepsEmptyPieces) {
  const struct {
    std::string_view text;
    Views pieces;
  } cases[] = {
      {"", {}},          {std::string_view(), {}}, {"a", {"a"}},      {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}}, {",", {"", ""}},          {",a", {"", "a"}},
  };
  // Empty text yields no pieces at all, while a lone "," yields two empty ones.
  for (const auto& c : cases) EXPECT_EQ(strings::split_view(c.text, ','), c.pieces) << c.text;
}

TEST(SplitView, PiecesPointIntoTheText) {
  const std::string text = "ab;cd";
  const Views pieces = strings::split_view(text, ';');
  ASSERT_EQ(pieces.size(), 2u);
  // "cd" starts at offset 3, so the text must outlive its pieces.
  EXPECT_EQ(pieces[1].data(), text.data() + 3);
}

TEST(JoinViews, SeparatorOnlyBetweenNeighbours) {
  EXPECT_EQ(strings::join_views({}, ", "), "");
  EXPECT_EQ(strings::join_views({"a"}, ", "), "a");
  EXPECT_EQ(strings::join_views({"a", "", "b"}, ", "), "a, , b");
}

}  // namespace
