// The plan's line tables grown from blocks that other threads made ahead:
// the same values as from new blocks, and as many blocks as the lines take.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "tiles/cut/tile_numbering.h"

namespace {

using Table = varnock::LineTable<std::uint32_t>;
constexpr std::uint64_t block = Table::blockSize;

void mark(std::uint32_t* value) { *value = 7; }

TEST(LineTable, MakesAheadTheBlocksThatTheCountedLinesTake) {
    varnock::SpareBlocks<std::uint32_t> spare;
    struct Step {
        std::uint64_t more;
        std::size_t blocks;  // made so far
    };
    // 2.5 blocks of lines, the rest of the third, one line more, none
    for (const Step& step : {Step{2 * block + block / 2, 3}, Step{block / 2, 3}, Step{1, 4}, Step{0, 4}}) {
        varnock::makeSpareBlocks(&spare, step.more, mark);
        EXPECT_EQ(spare.blocks.size(), step.blocks) << "after " << step.more << " more lines";
    }
    for (const auto& made : spare.blocks) EXPECT_EQ(made[block - 1], 7u) << "its pages written";

    // counted side by side: the blocks of all the lines, no more
    varnock::SpareBlocks<std::uint32_t> shared;
    std::vector<std::thread> counters;
    std::uint64_t total = 0;
    for (int t = 0; t < 8; ++t) {
        std::uint64_t lines = block / 3 + static_cast<std::uint64_t>(t) * 12345;
        total += 5 * lines;
        counters.emplace_back([&shared, lines] {
            for (int k = 0; k < 5; ++k) varnock::makeSpareBlocks(&shared, lines, mark);
        });
    }
    for (std::thread& counter : counters) counter.join();
    EXPECT_EQ(shared.blocks.size(), (total + block - 1) / block);
}

TEST(LineTable, GrowsFromSpareBlocksAsFromNewOnes) {
    std::uint64_t lines = 4 * block + 10;
    Table grown;
    varnock::reserveLines(&grown, lines);
    varnock::SpareBlocks<std::uint32_t> spare;
    varnock::makeSpareBlocks(&spare, 3 * block, mark);  // fewer than it takes: the rest are new
    std::uint32_t next = 0;
    // in steps that end within blocks and on their edges
    for (std::uint64_t size : {block / 2, block, 3 * block + 1, lines}) {
        varnock::growLines(&grown, size, [&](std::uint32_t* value) { *value = next++; }, &spare);
        ASSERT_EQ(grown.size, size);
    }
    EXPECT_TRUE(spare.blocks.empty());
    for (std::uint64_t k = 0; k < lines; ++k) {
        if (grown[k] != k) FAIL() << "line " << k << " holds " << grown[k];
    }
}

}  // namespace
