#include "app/startup.hpp"

int main(int argc, char** argv) { return app::main_entry(argc, argv); }
