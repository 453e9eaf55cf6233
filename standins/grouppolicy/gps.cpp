// Stand-in for the policy tool gps.dat: takes the machine policy file and the value to set
// ("<file> /KEY:<key> /VALUE:<name> /TYPE:REG_DWORD /DATA:D0x<8 hex digits> /SET") and exits 0 when
// the line has that form, 87 when not. It keeps no policy file of its own.
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 7) return 87;
    const std::string_view prefixes[] = {"/KEY:", "/VALUE:", "/TYPE:REG_DWORD", "/DATA:D0x", "/SET"};
    for (int i = 2; i < argc; ++i)
        if (!std::string_view(argv[i]).starts_with(prefixes[i - 2])) return 87;
    return std::strlen(argv[5]) == std::strlen("/DATA:D0x") + 8 ? 0 : 87;
}
