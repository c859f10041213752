// The DLL's export directory and import list, read from the file itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "library.h"
#include "support.h"

namespace {

// The parts of a section header that map addresses to file offsets and tell code from data.
// loadImage fills them by position, and the order differs from the header's, where the virtual
// size comes first.
struct Section {
    std::uint32_t virtualAddress, virtualSize, rawOffset, rawSize, characteristics;
};

// The whole file with the header fields the tests need. The Rva members are addresses in the
// loaded image and must go through offsetOf before they can index bytes.
struct Image {
    std::string bytes;
    std::vector<Section> sections;
    std::uint32_t exportRva = 0, exportSize = 0, importRva = 0;
    std::uint16_t machine = 0;
    std::uint32_t timeStamp = 0;
};

template <typename T>
T read(const std::string& bytes, std::size_t offset) {
    // Copied out, because a field need not be aligned in the buffer. A read past the end leaves
    // the value zero instead of failing.
    T value{};
    if (offset + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// File offset of a relative virtual address.
std::size_t offsetOf(const Image& image, std::uint32_t rva) {
    for (const Section& s : image.sections) {
        // The sizes in memory and in the file differ through padding or zero-filled data, so the
        // larger one bounds the range. For a section at 0x1000 with its data at 0x400, address
        // 0x1010 gives offset 0x410.
        if (rva >= s.virtualAddress && rva < s.virtualAddress + std::max(s.virtualSize, s.rawSize)) {
            return s.rawOffset + (rva - s.virtualAddress);
        }
    }
    // An address in no section maps to the file's size, where read gives zero and stringAt an
    // empty string.
    return image.bytes.size();
}

std::string stringAt(const Image& image, std::uint32_t rva) {
    std::size_t offset = offsetOf(image, rva);
    if (offset >= image.bytes.size()) return "";
    // The buffer's own closing null stops a string that has no terminator before the end of the
    // file.
    return std::string(image.bytes.c_str() + offset);
}

Image loadImage(const std::string& path) {
    Image image;
    image.bytes = support::readFile(path);
    // The DOS header holds at 0x3C the offset of the PE signature. The COFF header follows the
    // four signature bytes, and the offsets below count from the signature.
    std::uint32_t pe = read<std::uint32_t>(image.bytes, 0x3C);
    EXPECT_EQ(read<std::uint32_t>(image.bytes, pe), 0x00004550u);  // "PE\0\0"
    image.machine = read<std::uint16_t>(image.bytes, pe + 4);
    std::uint16_t sectionCount = read<std::uint16_t>(image.bytes, pe + 6);
    image.timeStamp = read<std::uint32_t>(image.bytes, pe + 8);
    std::uint16_t optionalSize = read<std::uint16_t>(image.bytes, pe + 20);
    std::size_t optional = pe + 24;
    std::uint16_t magic = read<std::uint16_t>(image.bytes, optional);
    // Magic 0x20B marks PE32+, whose wider fields move the data directories from byte 96 to byte
    // 112. Each directory is a 4-byte address and a 4-byte size, exports first and imports second,
    // which puts the import address at 8.
    std::size_t directories = optional + (magic == 0x20B ? 112 : 96);
    image.exportRva = read<std::uint32_t>(image.bytes, directories);
    image.exportSize = read<std::uint32_t>(image.bytes, directories + 4);
    image.importRva = read<std::uint32_t>(image.bytes, directories + 8);
    // The optional header varies in length, so its recorded size locates the section table behind
    // it. Each table entry takes 40 bytes.
    std::size_t table = optional + optionalSize;
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        std::size_t s = table + i * 40u;
        image.sections.push_back(Section{read<std::uint32_t>(image.bytes, s + 12),
                                         read<std::uint32_t>(image.bytes, s + 8),
                                         read<std::uint32_t>(image.bytes, s + 20),
                                         read<std::uint32_t>(image.bytes, s + 16),
                                         read<std::uint32_t>(image.bytes, s + 36)});
    }
    return image;
}

bool isCode(const Image& image, std::uint32_t rva) {
    for (const Section& s : image.sections) {
        // Bounded by the virtual size alone, unlike offsetOf, so that file padding after a section
        // does not count as code.
        if (rva >= s.virtualAddress && rva < s.virtualAddress + s.virtualSize) {
            return (s.characteristics & 0x20000000u) != 0;  // IMAGE_SCN_MEM_EXECUTE
        }
    }
    return false;
}

TEST(PeImage, ExportsFourNamedFunctionsByFixedOrdinals) {
    Image image = loadImage(library::modulePath());
#if defined(__i386__)
    EXPECT_EQ(image.machine, 0x014C);
#else
    EXPECT_EQ(image.machine, 0x8664);
#endif
    std::size_t dir = offsetOf(image, image.exportRva);
    // An absent directory has address 0, which lies in the headers and not in a section; offsetOf
    // then returns the file's size and the test stops here.
    ASSERT_LT(dir, image.bytes.size());
    EXPECT_EQ(stringAt(image, read<std::uint32_t>(image.bytes, dir + 12)), "Varnock.dll");
    EXPECT_EQ(read<std::uint32_t>(image.bytes, dir + 16), 1u);  // ordinal base
    std::uint32_t functionCount = read<std::uint32_t>(image.bytes, dir + 20);
    std::uint32_t nameCount = read<std::uint32_t>(image.bytes, dir + 24);
    ASSERT_EQ(functionCount, 4u);
    ASSERT_EQ(nameCount, 4u);
    // Three tables work together: name i goes with entry i of the ordinal table, and that entry
    // indexes the function addresses. Names and functions take 4 bytes an entry, ordinals 2.
    std::size_t functions = offsetOf(image, read<std::uint32_t>(image.bytes, dir + 28));
    std::size_t names = offsetOf(image, read<std::uint32_t>(image.bytes, dir + 32));
    std::size_t ordinals = offsetOf(image, read<std::uint32_t>(image.bytes, dir + 36));
    // In byte order, as the name table must be for the loader's binary search: capital V sorts
    // before the lower-case letters.
    const char* expected[] = {"Version", "cleanLayerName", "createDatFile", "processUvTiles"};
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(stringAt(image, read<std::uint32_t>(image.bytes, names + 4 * i)), expected[i]);
        std::uint16_t index = read<std::uint16_t>(image.bytes, ordinals + 2 * i);
        // The table stores ordinals less the base of 1, so index 0 is ordinal 1 for Version and
        // index 3 is ordinal 4 for processUvTiles.
        EXPECT_EQ(index, i) << expected[i] << " has ordinal " << index + 1;
        std::uint32_t rva = read<std::uint32_t>(image.bytes, functions + 4 * index);
        // An address inside the export directory itself points to text naming another DLL's
        // function, which is how PE marks a forwarded export.
        bool forwarder = rva >= image.exportRva && rva < image.exportRva + image.exportSize;
        EXPECT_FALSE(forwarder) << expected[i];
        EXPECT_TRUE(isCode(image, rva)) << expected[i] << " is not code";
    }
}

TEST(PeImage, HasNoTimeStampAndAVersionResource) {
    std::string path = library::modulePath();
    EXPECT_EQ(loadImage(path).timeStamp, 0u) << "builds of one commit would differ";

    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_NE(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // VerQueryValueA hands back pointers into info, so the buffer must outlive fixed and the
    // strings read below.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    // The high 16 bits hold the first number and the low 16 the second: 0x00020002 is 2.2, and the
    // zero half after it completes 2.2.0.0.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00020002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00020002u);
    const struct {
        const char* key;
        const char* value;
    } strings[] = {{"ProductName", "Varnock"},
                   {"OriginalFilename", "Varnock.dll"},
                   {"FileVersion", "2.2.0.0"},
                   {"ProductVersion", "2.2.0.0"}};
    for (const auto& entry : strings) {
        char* value = nullptr;
        std::string key = std::string("\\StringFileInfo\\040904B0\\") + entry.key;
        ASSERT_TRUE(VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length)) << entry.key;
        EXPECT_STREQ(value, entry.value);
    }
}

TEST(PeImage, ImportsOnlyKernel32AndTheCRuntime) {
    Image image = loadImage(library::modulePath());
    std::vector<std::string> dlls;
    // Import descriptors take 20 bytes each and carry no count: one with a zero name address ends
    // the list. A table cut off by the end of the file stops the loop too, since read then gives
    // zero.
    for (std::size_t d = offsetOf(image, image.importRva);; d += 20) {
        std::uint32_t nameRva = read<std::uint32_t>(image.bytes, d + 12);
        if (nameRva == 0) break;
        std::string name = stringAt(image, nameRva);
        // Import names differ in case and order between linkers, so both are normalised before the
        // comparison. The unsigned char parameter matters because tolower is undefined for
        // negative values other than EOF.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        dlls.push_back(name);
    }
    std::sort(dlls.begin(), dlls.end());
    EXPECT_EQ(dlls, (std::vector<std::string>{"kernel32.dll", "msvcrt.dll"}));
}

}  // namespace
