#!/usr/bin/python3
"""Writes the software bill of materials of a built agent: an SPDX 2.3
document in JSON that names every library linked into the program, with its
version and the Debian source package it was built from.

  sbom.py deb PROGRAM VERSION OUT [STATIC_PREFIX]
      The Linux program: every shared library the loader maps for it here
      (ldd), by the Debian package that holds it, the header-only libraries
      compiled into it and, when STATIC_PREFIX is given, the static
      libraries built there from Debian source packages
      (STATIC_PREFIX/versions.txt, tools/native-deps.sh).
  sbom.py windows PROGRAM VERSION CROSS_PREFIX COMPILER OUT
      The Windows program: the static libraries cross-built from Debian
      source packages (CROSS_PREFIX/versions.txt, tools/cross-deps.sh), the
      mingw-w64 runtime that COMPILER links in, and the header-only
      libraries.

The creation time is SOURCE_DATE_EPOCH when it is set (two builds of one
commit then give the same bytes), the namespace a digest of the content.
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import time

HEADER_ONLY = ("nlohmann-json3-dev", "libasio-dev")


def query(package, field):
    return subprocess.run(["dpkg-query", "-W", "-f=${%s}" % field, package],
                          capture_output=True, text=True, check=True).stdout.strip()


def owner(path):
    """The Debian package that holds `path` (or the file it links to)."""
    for candidate in (path, os.path.realpath(path)):
        for form in (candidate, re.sub(r"^/usr(?=/lib)", "", candidate),
                     re.sub(r"^/(?=lib)", "/usr/", candidate)):
            done = subprocess.run(["dpkg-query", "-S", form], capture_output=True, text=True)
            if done.returncode == 0:
                return done.stdout.split(":", 1)[0].strip()
    raise SystemExit("sbom: no Debian package holds %s" % path)


def spdx_id(kind, name):
    return "SPDXRef-%s-%s" % (kind, re.sub(r"[^A-Za-z0-9.-]", "-", name))


def debian_component(spdx, name, version, source_info, comment, purpose, purl):
    """A package of Debian's, as SPDX describes one it has not analysed."""
    return {
        "SPDXID": spdx,
        "name": name,
        "versionInfo": version,
        "supplier": "Organization: Debian",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "sourceInfo": source_info,
        "comment": comment,
        "primaryPackagePurpose": purpose,
        "externalRefs": [{
            "referenceCategory": "PACKAGE-MANAGER",
            "referenceType": "purl",
            "referenceLocator": purl,
        }],
    }


def debian_package(package, purpose, comment):
    version = query(package, "Version")
    source = query(package, "source:Package")
    source_version = query(package, "source:Version")
    arch = query(package, "Architecture")
    return debian_component(
        spdx_id("deb", package), package, version,
        "built from the Debian source package %s %s" % (source, source_version), comment, purpose,
        "pkg:deb/debian/%s@%s?arch=%s&upstream=%s" % (package, version, arch, source))


def debian_source(source, version, comment, how):
    return debian_component(
        spdx_id("debsrc", source), source, version,
        "%s from the Debian source package %s %s" % (how, source, version), comment, "LIBRARY",
        "pkg:deb/debian/%s@%s?arch=source" % (source, version))


def source_versions(prefix):
    """(source package, version) for each line of PREFIX/versions.txt."""
    with open(os.path.join(prefix, "versions.txt"), encoding="utf-8") as f:
        return [tuple(line.split()) for line in f if line.strip()]


def linux_components(program, static_prefix):
    """(package, relationship) for each library of the Linux program."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    paths = []
    for line in out.splitlines():
        match = re.match(r"\s*(\S+)(?: => (\S+))? \(0x[0-9a-f]+\)", line)
        if not match:
            raise SystemExit("sbom: ldd cannot resolve: %s" % line.strip())
        path = match.group(2) or match.group(1)
        if path.startswith("/"):
            paths.append(path)
    dynamic = subprocess.run(["readelf", "-dW", program], capture_output=True, text=True,
                             check=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic))
    libraries = {}
    for path in paths:
        name = os.path.basename(path)
        how = "linked" if name in needed else "loaded for another library"
        libraries.setdefault(owner(path), []).append("%s (%s)" % (name, how))
    components = [(debian_package(p, "LIBRARY", "shared libraries of the program: "
                                  + ", ".join(sorted(files))), "DYNAMIC_LINK")
                  for p, files in libraries.items()]
    components += [(debian_package(p, "LIBRARY", "header-only, compiled into the program"),
                    "STATIC_LINK") for p in HEADER_ONLY]
    if static_prefix:
        components += [(debian_source(source, version, "static library, linked into the program",
                                      "built"), "STATIC_LINK")
                       for source, version in source_versions(static_prefix)]
    return components


def windows_components(prefix, compiler):
    components = []
    for source, version in source_versions(prefix):
        if source == "googletest":
            continue  # the tests' only
        if source in ("nlohmann-json3", "asio"):
            comment = "header-only, compiled into the program"
        else:
            comment = "static library, linked into the program"
        components.append((debian_source(source, version, comment,
                                         "cross-built for Windows x64"), "STATIC_LINK"))
    # The runtime the compiler links in statically (-static).
    runtime = {}
    for library in ("libstdc++.a", "libgcc.a", "libgcc_eh.a", "libssp.a", "libwinpthread.a",
                    "libmingwex.a", "libmsvcrt.a"):
        path = subprocess.run([compiler, "-print-file-name=" + library], capture_output=True,
                              text=True, check=True).stdout.strip()
        if not os.path.isabs(path):
            continue  # this compiler does not have it
        runtime.setdefault(owner(path), []).append(library)
    components += [(debian_package(p, "LIBRARY", "runtime linked into the program: "
                                   + ", ".join(sorted(files))), "STATIC_LINK")
                   for p, files in runtime.items()]
    return components


def document(name, version, flavour, components):
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))
    agent = {
        "SPDXID": "SPDXRef-Package-quenlow-agent",
        "name": name,
        "versionInfo": version,
        "supplier": "Organization: Quenlow",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "APPLICATION",
    }
    components = sorted(components, key=lambda c: c[0]["SPDXID"])
    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": "%s-%s-%s" % (name, version, flavour),
        "documentNamespace": "",
        "creationInfo": {
            "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
            "creators": ["Organization: Quenlow", "Tool: quenlow-agent-tools-sbom.py"],
        },
        "packages": [agent] + [c for c, _ in components],
        "relationships": [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                           "relatedSpdxElement": agent["SPDXID"]}] + [
            {"spdxElementId": agent["SPDXID"], "relationshipType": kind,
             "relatedSpdxElement": c["SPDXID"]} for c, kind in components],
    }
    digest = hashlib.sha256(json.dumps(doc, sort_keys=True).encode()).hexdigest()
    doc["documentNamespace"] = "https://quenlow.invalid/spdx/%s-%s-%s-%s" % (
        name, version, flavour, digest)
    return doc


def main(argv):
    if len(argv) in (5, 6) and argv[1] == "deb":
        program, version, out = argv[2:5]
        static_prefix = argv[5] if len(argv) == 6 else None
        doc = document("quenlow-agent", version, "deb", linux_components(program, static_prefix))
    elif len(argv) == 7 and argv[1] == "windows":
        _, _, program, version, prefix, compiler, out = argv
        doc = document("quenlow-agent", version, "windows", windows_components(prefix, compiler))
    else:
        sys.stderr.write(__doc__)
        return 2
    if not os.path.exists(program):
        raise SystemExit("sbom: no program at %s" % program)
    with open(out + ".tmp", "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(out + ".tmp", out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
