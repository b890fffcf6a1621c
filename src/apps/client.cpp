// client: opens one connection and sends each line of standard input as one
// message, its newline and terminating NUL included, until end of input.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flush_on_signal.h"
#include "vyrtcp.h"

static char loopback_text[] = "127.0.0.1";

int main() {
    flush_stdout_on_signal();

    vyr_tcp_sock_addr addr{};
    addr.ip_addr = loopback_text;
    addr.ip_addr_size = static_cast<int>(std::strlen(loopback_text)) + 1;
    addr.port = 1234;

    int sockfd = vyr_tcp_socket(CLIENT);
    if (sockfd == -1) {
        std::puts("[WREXO] Erreur a la creation du socket VYRTCP!");
        return 1;
    }
    std::puts("[WREXO] Creation du socket VYRTCP: OK");
    if (vyr_tcp_connect(sockfd, addr) == -1) {
        std::puts("[WREXO] Erreur a la connexion du socket VYRTCP!");
        return 1;
    }
    std::puts("[WREXO] Connexion du socket VYRTCP: OK");

    static char chaine[1000];
    std::memset(chaine, 0, sizeof chaine);
    std::puts("[WREXO] Entrez vos message a envoyer, CTRL+D pour quitter");
    while (std::fgets(chaine, sizeof chaine, stdin) != nullptr) {
        // The message ends at the first NUL, which travels with it.
        const size_t n = std::strlen(chaine) + 1;
        int sent_size = vyr_tcp_send(sockfd, chaine, static_cast<int>(n));
        std::printf("[WREXO] Appel de vyr_send avec un message de taille : %lu\n", static_cast<unsigned long>(n));
        std::printf("[WREXO] Appel de vyr_send valeur de retour : %d\n", sent_size);
    }
    vyr_tcp_close(sockfd);
    return 0;
}
