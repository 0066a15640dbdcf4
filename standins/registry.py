"""Sibling stand-ins that `standins/quorad --with-standins` starts beside the daemon.

Each row names the sibling (one of quorad_link.SIBLING_NAMES, or another peer
of the daemon such as the next hop, whose socket the configuration names
itself and which no socket-path request asks for), the file name of
its socket inside the stand-in's run directory, and a function that returns the
command line starting it. The function gets the socket path, the run directory,
the build directory and the source directory. quorad starts every row, waits for
its socket, answers the daemon's socket-path request for that sibling with it,
and stops the stand-in (SIGTERM) when the daemon has ended.

A sibling without a row (and without --sibling NAME=PATH) gets an error answer.

To register a stand-in, add one row, for example:

    Standin("mailq", "mailq.sock",
            lambda sock, run, build, src: ["/usr/bin/python3", src + "/standins/mailq",
                                           "--socket", sock, "--dir", run + "/mailq"]),
"""

from collections import namedtuple

Standin = namedtuple("Standin", "name socket command")

STANDINS = [
    # The mail queue stand-in (C++); its entries live in the run directory and survive restarts.
    Standin("mailq", "mailq.sock",
            lambda sock, run, build, src: [build + "/standins/mailq", "--socket", sock, "--dir", run + "/mailq"]),
    # The statistics daemon (Python): prints each received event as a JSON line.
    # Listed, quorad's state notification names it installed, so the daemon sends events.
    Standin("cantod", "cantod.sock",
            lambda sock, run, build, src: ["/usr/bin/python3", src + "/standins/cantod", "--socket", sock,
                                           "--build", build]),
    # The next hop of the SMTP sender (Python, aiosmtpd): keeps each relayed message as a
    # file under RUN/nexthop; the demo configuration relays to RUN/nexthop.sock.
    Standin("nexthop", "nexthop.sock",
            lambda sock, run, build, src: ["/usr/bin/python3", src + "/standins/nexthop", "--socket", sock,
                                           "--dir", run + "/nexthop"]),
    # The scanning daemon (Python): EICAR is a virus, zips give nested items, markers give scan errors.
    Standin("ostrav", "ostrav.sock",
            lambda sock, run, build, src: ["/usr/bin/python3", src + "/standins/ostrav", "--socket", sock,
                                           "--build", build, "--control", run + "/ostrav.faults"]),
    # The anti-spam engine (Python): GTUBE is spam with a fixed score; reads passed file ranges.
    Standin("antispam", "antispam.sock",
            lambda sock, run, build, src: ["/usr/bin/python3", src + "/standins/antispam", "--socket", sock,
                                           "--build", build, "--control", run + "/antispam.faults"]),
    # The URL-category daemon (Python): categories from standins/tables/lirvex_hosts.
    Standin("lirvex", "lirvex.sock",
            lambda sock, run, build, src: ["/usr/bin/python3", src + "/standins/lirvex", "--socket", sock,
                                           "--build", build, "--table", src + "/standins/tables/lirvex_hosts",
                                           "--control", run + "/lirvex.faults"]),
    # The look-up daemon (Python): answers from standins/tables/selvad_lists.
    Standin("selvad", "selvad.sock",
            lambda sock, run, build, src: ["/usr/bin/python3", src + "/standins/selvad", "--socket", sock,
                                           "--build", build, "--table", src + "/standins/tables/selvad_lists",
                                           "--control", run + "/selvad.faults"]),
]
