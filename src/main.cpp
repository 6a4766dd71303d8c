#include "zuvoutils/dispatcher.hpp"

int main(int argc, char** argv) { return zuvo::utils::processMain(argc, argv); }
