// A program that mirrors one repository through the hub client, so that tests can run two real
// processes against one download base. Arguments: the hub's address, the download base and the
// repository id. Exits with 0 once the snapshot is complete, else prints the error and exits
// with 1.
#include <exception>
#include <iostream>

#include "core/hub/HubClient.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: hub_snapshot_process <endpoint> <download base> <repository id>\n";
        return 2;
    }
    try {
        const OndrelCore::HubClient client(
            {.downloadBase = argv[2], .hfToken = "", .endpoint = argv[1], .useOfflineMode = false});
        client.snapshot({argv[3], OndrelCore::Hub::RepoType::models}, "main", {}, {});
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
