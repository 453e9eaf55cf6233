// The test page's result pictures: one strip of six images of 16 x 16 (white is transparent), by the
// result icons' numbers: a green check mark (passed), a red cross (error), none, a speech bubble with
// an "i" (information), none (a blank separator line) and a yellow warning triangle.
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
// clang-format on

}  // namespace

HBITMAP TestResultPictures() { return platform::ui::LoadXpmBitmap(kTestResultStrip); }
