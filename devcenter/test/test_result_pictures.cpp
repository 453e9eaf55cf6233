// The test page's pictures: the result strip, six images of 16 x 16 (white is transparent) by the
// result icons' numbers: a green check mark (passed), a red cross (error), none, a speech bubble with
// an "i" (information), none (a blank separator line) and a yellow warning triangle; and the start
// link's picture (bitmap 216), a green arrow that points at the link.
#include "devcenter/test/prop_page_test.h"

#include "platform/ui/picture.h"

namespace {

// clang-format off
static const char* const kTestResultStrip[] = {
    "96 16 7 1",
    ". c #FFFFFF",
    "g c #00A000",
    "r c #D00000",
    "b c #2050C0",
    "w c #F8F8F8",
    "y c #F0C000",
    "k c #000000",
    "................................................................................................",
    "..................................................bbbbbbbbbbbb.........................kk.......",
    ".................................................bbbbbbbbbbbbbb........................kk.......",
    ".............g.....rr......rr....................bbbbbbwwbbbbbb.......................kyyk......",
    "............gg......rr....rr.....................bbbbbbbbbbbbbb.......................kyyk......",
    "...........ggg.......rr..rr......................bbbbbbwwbbbbbb......................kykkyk.....",
    "..........ggg.........rrrr.......................bbbbbbwwbbbbbb......................kykkyk.....",
    "...g.....ggg...........rr........................bbbbbbwwbbbbbb.....................kyykkyyk....",
    "...gg...ggg...........rrrr.......................bbbbbbwwbbbbbb.....................kyykkyyk....",
    "...ggg.ggg...........rr..rr......................bbbbbbwwbbbbbb....................kyyykkyyyk...",
    "....ggggg...........rr....rr.....................bbbbbbbbbbbbbb....................kyyykkyyyk...",
    ".....ggg...........rr......rr.....................bbbbbbbbbbbb....................kyyyyyyyyyyk..",
    "......g...........rr........rr......................bb............................kyyyykkyyyyk..",
    "....................................................b............................kyyyyyyyyyyyyk.",
    "...................................................b.............................kkkkkkkkkkkkkk.",
    "................................................................................................",
};
static const char* const kTestStart[] = {
    "16 16 4 1",
    ". c None",
    "g c #00A000",
    "d c #006000",
    "w c #FFFFFF",
    "................",
    "...dd...........",
    "...dgd..........",
    "...dggd.........",
    "...dgggd........",
    "...dggggd.......",
    "...dgggggd......",
    "...dggggggd.....",
    "...dggggggd.....",
    "...dgggggd......",
    "...dggggd.......",
    "...dgggd........",
    "...dggd.........",
    "...dgd..........",
    "...dd...........",
    "................",
};
// clang-format on

}  // namespace

HBITMAP TestResultPictures() { return platform::ui::LoadXpmBitmap(kTestResultStrip); }

HBITMAP TestStartPicture() { return platform::ui::LoadXpmBitmap(kTestStart); }
