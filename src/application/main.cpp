#include <cstring>
#include <iostream>
#include <stdexcept>

int main(int argc, char** argv) {
    try {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-version") == 0) {
                std::cout << "postvane " << POSTVANE_VERSION << std::endl;
                return 0;
            }
        }
        std::cerr << "postvane: the server mode is not available in this build yet; try --version" << std::endl;
        return 1;
    } catch (std::runtime_error const& e) {
        std::cerr << e.what() << std::endl;
        return -1;
    }
}
