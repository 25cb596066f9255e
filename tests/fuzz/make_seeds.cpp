// Writes the decoder fuzz target's seed corpus and dictionary (run by the
// build): make_seeds <corpus directory> <dictionary file>.
//
// Seeds are short libx264 / libx265 streams (B-frames, several slices, sizes
// that are no multiple of the block size, size and bit-depth changes
// mid-stream), one access unit per packet, in the input format of
// fuzz_stream.h, under <corpus>/type<N>/ for each decoder type. The
// dictionary holds the parameter sets of param_sets.h and the NAL headers
// of both codecs.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../sim_nvcuvid/av_test_stream.h"
#include "fuzz_stream.h"
#include "param_sets.h"

namespace {

// One corpus entry before its header is chosen. The hevc flag decides which two decoder types get
// it, so it has to agree with the encoder named in parts.
struct Seed {
    const char* name;
    bool hevc;
    std::vector<EncoderSetup> parts;   // encoded one after another into one stream
};

const AVPixelFormat k8 = AV_PIX_FMT_YUV420P, k10 = AV_PIX_FMT_YUV420P10LE;

const std::vector<Seed>& seeds() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. Entries with several parts place the size or bit-depth change where one part's
    // packets meet the next.
    static const std::vector<Seed> list = {
        {"h264-bframes", false, {{"libx264", 96, 64, 10, 10, 2, k8}}},
        {"h264-slices", false, {{"libx264", 96, 64, 6, 6, 0, k8, "slices=4"}}},
        {"h264-odd-size", false, {{"libx264", 94, 62, 6, 6, 0, k8}}},
        {"h264-size-change", false,
         {{"libx264", 96, 64, 4, 4, 0, k8}, {"libx264", 64, 48, 4, 4, 0, k8}, {"libx264", 128, 96, 4, 4, 0, k8}}},
        {"h264-10bit", false, {{"libx264", 64, 48, 4, 4, 0, k10}}},
        {"h264-depth-change", false, {{"libx264", 64, 48, 3, 3, 0, k8}, {"libx264", 64, 48, 3, 3, 0, k10}}},
        {"hevc-bframes", true, {{"libx265", 64, 64, 10, 10, 2, k8}}},
        {"hevc-slices", true, {{"libx265", 128, 64, 4, 4, 0, k8, "slices=2"}}},
        {"hevc-odd-size", true, {{"libx265", 70, 38, 4, 4, 0, k8}}},
        {"hevc-size-change", true, {{"libx265", 64, 64, 3, 3, 0, k8}, {"libx265", 128, 96, 3, 3, 0, k8}}},
        {"hevc-10bit", true, {{"libx265", 64, 64, 4, 4, 0, k10}}},
        {"hevc-depth-change", true, {{"libx265", 64, 64, 3, 3, 0, k8}, {"libx265", 64, 64, 3, 3, 0, k10}}},
    };
    return list;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed even after a short write. A failed close counts as failure too, because
    // buffered bytes may reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

// Escapes every byte, printable or not, so quotes and backslashes in the data cannot end a
// dictionary value early. 0x67 becomes the four characters \x67, which with the terminator fill
// hex exactly.
std::string escaped(const std::vector<uint8_t>& bytes) {
    std::string out;
    char hex[5];
    for (uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, "\\x%02x", b);
        out += hex;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <corpus directory> <dictionary file>\n", argv[0]);
        return 2;
    }
    const std::string corpus = argv[1];
    // Results are ignored so that a rerun over existing directories works; a directory that could
    // not be made shows up later as a failed write. mkdir creates one level only, so the corpus
    // directory comes before its type directories and its own parent must exist.
    mkdir(corpus.c_str(), 0755);
    for (int type = 1; type <= 4; ++type) mkdir((corpus + "/type" + std::to_string(type)).c_str(), 0755);

    int written = 0;
    for (const Seed& seed : seeds()) {
        hwfuzz::FuzzInput in;
        bool encoded = true;
        for (const EncoderSetup& part : seed.parts) {
            Stream s;
            if (!encode(part, &s)) {
                // One part that fails drops the whole seed, since the change between parts is what
                // such a seed is for.
                encoded = false;
                break;
            }
            // Each packet becomes one unit, which means one decode call in the target.
            in.units.insert(in.units.end(), s.packets.begin(), s.packets.end());
        }
        if (!encoded) {
            std::fprintf(stderr, "make_seeds: %s cannot be encoded here, left out\n", seed.name);
            // A missing encoder or pixel format costs only this seed; the run fails further down
            // if nothing at all was written.
            continue;
        }
        // H.264 seeds go to types 1 and 2, HEVC seeds to 3 and 4. last is fixed before type starts
        // to move.
        for (int type = seed.hevc ? 3 : 1, last = type + 1; type <= last; ++type) {
            // The plain session, and one with another surface hint.
            const uint8_t headers[2] = {static_cast<uint8_t>(type - 1), static_cast<uint8_t>((type - 1) | 3 << 2)};
            for (int v = 0; v < 2; ++v) {
                // Only the header differs between the two files. For type 3 the values are 2 and 2
                // | 3 << 2 = 14, the latter selecting surface hint 3. Each encoded seed thus gives
                // four files.
                in.header = headers[v];
                const std::string path = corpus + "/type" + std::to_string(type) + "/" + seed.name + (v ? "-hint3" : "");
                if (!writeFile(path, hwfuzz::SerializeInput(in))) {
                    std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
                    return 1;
                }
                ++written;
            }
        }
    }
    if (written == 0) {
        std::fprintf(stderr, "make_seeds: no seed could be encoded\n");
        return 1;
    }

    std::string dict = "# Parameter sets with extreme sizes, levels, bit depths and chroma formats, and NAL headers.\n";
    int n = 0;
    for (const hwfuzz::ParamSetShape& p : hwfuzz::ExtremeParamSets()) {
        char name[160];
        std::snprintf(name, sizeof name, "%s_%ux%u_level%u_%ubit_chroma%u_refs%u", p.hevc ? "hevc" : "h264", p.width,
                      p.height, p.level, p.bitDepth, p.chromaFormat, p.refs);
        // The name leaves out the parameter set id, so the running number keeps entries apart that
        // differ in nothing else. A line has libFuzzer's form name="value".
        dict += std::string(name) + "_" + std::to_string(n++) + "=\"" + escaped(hwfuzz::WriteParamSets(p)) + "\"\n";
    }
    // H.264 has a one-byte NAL header with the type in the low five bits: 0x67 & 31 = 7. HEVC has
    // two bytes with the type above the lowest bit of the first: 0x42 >> 1 = 33, an SPS. The 0x01
    // after it means layer 0 and the lowest temporal layer.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } tokens[] = {
        {"start_code", {0, 0, 1}},          {"start_code4", {0, 0, 0, 1}},      {"emulation_prevention", {0, 0, 3}},
        {"h264_sps", {0, 0, 1, 0x67}},      {"h264_pps", {0, 0, 1, 0x68}},      {"h264_idr", {0, 0, 1, 0x65}},
        {"h264_slice", {0, 0, 1, 0x41}},    {"h264_b_slice", {0, 0, 1, 0x01}},  {"h264_sei", {0, 0, 1, 0x06}},
        {"h264_aud", {0, 0, 1, 0x09, 0xF0}}, {"h264_end_of_seq", {0, 0, 1, 0x0A}}, {"h264_end_of_stream", {0, 0, 1, 0x0B}},
        {"hevc_vps", {0, 0, 1, 0x40, 0x01}}, {"hevc_sps", {0, 0, 1, 0x42, 0x01}}, {"hevc_pps", {0, 0, 1, 0x44, 0x01}},
        {"hevc_idr_w_radl", {0, 0, 1, 0x26, 0x01}}, {"hevc_idr_n_lp", {0, 0, 1, 0x28, 0x01}},
        {"hevc_cra", {0, 0, 1, 0x2A, 0x01}}, {"hevc_trail_r", {0, 0, 1, 0x02, 0x01}}, {"hevc_trail_n", {0, 0, 1, 0x00, 0x01}},
        {"hevc_aud", {0, 0, 1, 0x46, 0x01, 0x50}}, {"hevc_end_of_seq", {0, 0, 1, 0x48, 0x01}},
        {"hevc_end_of_bitstream", {0, 0, 1, 0x4A, 0x01}}, {"hevc_prefix_sei", {0, 0, 1, 0x4E, 0x01}},
    };
    for (const auto& t : tokens) dict += std::string(t.name) + "=\"" + escaped(t.bytes) + "\"\n";
    if (!writeFile(argv[2], std::vector<uint8_t>(dict.begin(), dict.end()))) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", argv[2]);
        return 1;
    }
    // n counts the table's parameter sets only; the tokens are not in it.
    std::printf("make_seeds: %d seeds, %d parameter-set entries\n", written, n);
    return 0;
}
