// The catalogue of the 440 tables and the material tree that finds a table by its pieces.
#include <cstdlib>
#include <span>

#include "tablebases/tb.h"
#include "tablebases/tb_index.h"
#include "tablebases/tb_material.h"

namespace {

// ---- compile-time checks of the rows ----------------------------------------------------------

// The rows of tables 1 to 440 (tb_index.h checks that they stand in id order).
constexpr std::span<const TbCatalogueRow, TB_TABLE_COUNT> catalogueRows{tbCatalogueRows + 1, TB_TABLE_COUNT};

// Piece letters by strength, the order in which a name lists one side's letters; 0 for others.
constexpr int32_t letterStrength(char c) {
    switch (c) {
        case 'q': return 5;
        case 'r': return 4;
        case 'b': return 3;
        case 'n': return 2;
        case 'p': return 1;
        default: return 0;
    }
}

// What a name says: the counts in the material tree's order (white P N B R Q, black P N B R Q
// for a table whose first side is white) and the men per side, kings included.
struct NameShape {
    bool valid;
    int32_t counts[10];
    int32_t men[2];
};

// "k", the first side's letters strongest first, "k", the second side's likewise; at most three
// of a kind per side (a piece list has three slots per kind) and at most four pieces besides
// the kings (what the material tree covers); the name fits TbTable::name.
constexpr NameShape nameShape(const char* name) {
    NameShape shape{};
    if (name[0] != 'k') return shape;
    int32_t at = 1;
    for (int32_t half = 0; half < 2; ++half) {
        shape.men[half] = 1;
        int32_t previous = 5;
        for (; name[at] != '\0' && name[at] != 'k'; ++at) {
            int32_t strength = letterStrength(name[at]);
            if (strength == 0 || strength > previous) return shape;
            previous = strength;
            if (++shape.counts[half * 5 + strength - 1] > 3) return shape;
            ++shape.men[half];
        }
        if (half == 0) {
            if (name[at] != 'k') return shape;
            ++at;
        }
    }
    if (name[at] != '\0' || at >= 8 || shape.men[0] + shape.men[1] > 6) return shape;
    shape.valid = true;
    return shape;
}

constexpr int32_t countFlag(uint32_t flag) {
    int32_t n = 0;
    for (const TbCatalogueRow& row : catalogueRows) n += (row.flags & flag) != 0;
    return n;
}

constexpr bool namesWellFormed() {
    for (const TbCatalogueRow& row : catalogueRows)
        if (!nameShape(row.name).valid) return false;
    return true;
}

// The shapes by id, as the ids are grouped: men of the first side, men of the second side.
constexpr bool shapesGroupedById() {
    struct Group {
        int32_t lastId, first, second;
    };
    constexpr Group groups[] = {{5, 2, 1},   {20, 2, 2},  {35, 3, 1},  {110, 3, 2},
                                {145, 4, 1}, {265, 3, 3}, {440, 4, 2}};
    for (const TbCatalogueRow& row : catalogueRows) {
        const Group* group = groups;
        while (row.id > group->lastId) ++group;
        NameShape shape = nameShape(row.name);
        if (shape.men[0] != group->first || shape.men[1] != group->second) return false;
    }
    return true;
}

constexpr bool halvesEqual(const NameShape& shape) {
    for (int32_t i = 0; i < 5; ++i)
        if (shape.counts[i] != shape.counts[i + 5]) return false;
    return true;
}

// A symmetric table has one file for both sides: equal lengths and the same pieces on both
// sides. The one table with equal sides that is not symmetric is kpkp (en passant and the
// direction of the pawns tell its sides apart).
constexpr bool symmetricRowsConsistent() {
    for (const TbCatalogueRow& row : catalogueRows) {
        bool symmetric = (row.flags & TB_SYMMETRIC) != 0;
        bool equal = halvesEqual(nameShape(row.name));
        if (symmetric && (!equal || row.length[0] != row.length[1])) return false;
        if (!symmetric && equal && row.id != 6) return false;
    }
    return true;
}

constexpr bool flagsAndLengthsSound() {
    for (const TbCatalogueRow& row : catalogueRows) {
        if ((row.flags & ~(TB_SYMMETRIC | TB_16BIT | TB_SPLIT)) != 0) return false;
        for (int64_t length : row.length)
            if (length <= 0 || tbExtentCount(row.flags, length) > TB_MAX_EXTENTS) return false;
    }
    return true;
}

// Material with the colours exchanged, as one number (base 5, one digit per count).
constexpr int64_t materialCode(const NameShape& shape, bool exchanged) {
    int64_t code = 0;
    for (int32_t i = 9; i >= 0; --i) code = code * 5 + shape.counts[exchanged ? (i + 5) % 10 : i];
    return code;
}

// No material is claimed by two tables, directly or with the colours exchanged, so the material
// tree can hold every table.
constexpr bool materialsDistinct() {
    constexpr size_t n = TB_TABLE_COUNT;
    int64_t direct[n] = {}, exchanged[n] = {};
    for (size_t i = 0; i < n; ++i) {
        NameShape shape = nameShape(catalogueRows[i].name);
        direct[i] = materialCode(shape, false);
        exchanged[i] = materialCode(shape, true);
    }
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (direct[i] == direct[j] || direct[i] == exchanged[j]) return false;
    return true;
}

static_assert(countFlag(TB_SYMMETRIC) == 19, "19 symmetric tables");
static_assert(countFlag(TB_16BIT) == 64, "64 tables with 16-bit entries");
static_assert(countFlag(TB_SPLIT) == 153, "153 split tables");
static_assert(namesWellFormed(), "names k..k.. with each side's letters strongest first");
static_assert(shapesGroupedById(), "ids grouped by pieces per side");
static_assert(symmetricRowsConsistent(), "symmetric rows: equal sides and equal lengths");
static_assert(flagsAndLengthsSound(), "known flags, positive lengths, extents within bounds");
static_assert(materialsDistinct(), "one table per material");

constexpr TbTable catalogueEntry(int32_t id, const char* name, uint32_t flags, TbIndexFn whiteToMove,
                                 TbIndexFn blackToMove, int64_t length0, int64_t length1) {
    TbTable table{};
    table.id = id;
    table.flags = flags;
    table.index[0] = whiteToMove;
    table.index[1] = blackToMove;
    for (int32_t i = 0; name[i] != '\0'; ++i) table.name[i] = name[i];  // checked to fit
    table.length[0] = length0;
    table.length[1] = length1;
    for (auto& side : table.file)
        for (int32_t& file : side) file = TB_NO_FILE;
    return table;
}

// ---- material tree ----------------------------------------------------------------------------

// The root: white pawns, bound 4, five slots (filled when the tree is built).
TbMaterialNode materialRoot[1 + 5] = {{.maxCount = 4}};
bool materialTreeBuilt = false;

// The leaf slot of a material, or null when a count lies outside its node's bound.
TbMaterialNode* materialLeaf(const int32_t counts[10]) {
    TbMaterialNode* node = materialRoot;
    for (int32_t level = 0;; ++level) {
        // Unsigned: a negative count is outside every bound as well.
        if (static_cast<uint32_t>(counts[level]) > static_cast<uint32_t>(node->maxCount)) return nullptr;
        TbMaterialNode* slot = materialSlot(node, counts[level]);
        if (level == 9) return slot;
        node = slot->child;
    }
}

}  // namespace

constinit TbTable tbTables[TB_TABLE_COUNT + 1] = {
    catalogueEntry(0, "kk", TB_SYMMETRIC, nullptr, nullptr, 0, 0),
#define TB_TABLE(id, name, flags, length0, length1) \
    catalogueEntry(id, name, flags, &tbIndexMember<id, 0>, &tbIndexMember<id, 1>, length0, length1),
#include "tablebases/tb_catalogue_data.h"
};

TbMaterialNode* tbNewMaterialNode(int32_t remaining, int32_t levelsBelow) {
    size_t bytes = static_cast<size_t>(remaining + 2) * sizeof(TbMaterialNode);
    auto* node = static_cast<TbMaterialNode*>(std::malloc(bytes));
    if (!node) tbOutOfMemory(bytes);
    node->maxCount = remaining;
    for (int32_t i = 0; i <= remaining; ++i) {
        if (levelsBelow > 0)
            materialSlot(node, i)->child = tbNewMaterialNode(remaining - i, levelsBelow - 1);
        else
            materialSlot(node, i)->id = 0;
    }
    return node;
}

void tbBuildMaterialTree() {
    if (materialTreeBuilt) return;
    // Below the root (white pawns) one level of knights, then eight more levels.
    for (int32_t pawns = 0; pawns <= 4; ++pawns)
        materialSlot(materialRoot, pawns)->child = tbNewMaterialNode(4 - pawns, 8);
    materialTreeBuilt = true;
}

int32_t tbFindByMaterial(const int32_t counts[10]) {
    // Before the first registration there is no tree, and nothing to find.
    if (!materialTreeBuilt) return 0;
    const TbMaterialNode* leaf = materialLeaf(counts);
    return leaf ? leaf->id : 0;
}

const char* tbCountPieceLetters(int32_t counts[5], const char* text) {
    for (int32_t i = 0; i < 5; ++i) counts[i] = 0;
    for (; *text != '\0' && *text != 'k'; ++text) {
        const int32_t strength = letterStrength(*text);
        if (strength == 0) tbAssertFailed(5077);
        ++counts[strength - 1];
    }
    return text;
}

int32_t tbAddToMaterialTree(const TbTable* table) {
    tbBuildMaterialTree();  // registration builds it first; a caller that did not gets it here
    const char* name = table->name;
    if (name[0] != 'k') tbAssertFailed(5091);
    int32_t counts[10];
    const char* stop = tbCountPieceLetters(counts, name + 1);
    if (*stop != 'k') tbAssertFailed(5093);
    stop = tbCountPieceLetters(counts + 5, stop + 1);
    if (*stop != '\0') tbAssertFailed(5095);

    TbMaterialNode* leaf = materialLeaf(counts);
    if (!leaf) return 0;
    leaf->id = table->id;
    if (table->flags & TB_SYMMETRIC) return 1;

    int32_t exchanged[10];
    for (int32_t i = 0; i < 10; ++i) exchanged[i] = counts[(i + 5) % 10];
    leaf = materialLeaf(exchanged);
    if (!leaf) tbAssertFailed(5277);
    leaf->id = -table->id;
    return 1;
}
