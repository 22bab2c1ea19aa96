#include <string>
#include <vector>

#include "agent/startup.h"

int main(int argc, char** argv) { return agent::runAgent(std::vector<std::string>(argv + 1, argv + argc)); }
