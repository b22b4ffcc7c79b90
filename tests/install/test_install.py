"""The installed library as an application outside the tree sees it: `cmake --install` into a
temporary prefix (the orvo tool and the module's type stub among the files), an application built against it through the
CMake package and through pkg-config and run, and the Debian package from cpack with its
contents and an application built against the files it carries."""
import glob
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from subnet import free_tcp_port

BUILD = os.environ["ORVO_BUILD_DIR"]
APP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "app")
CXX = os.environ["ORVO_CXX"]
STEP_LIMIT = 240  # seconds for any one configure, build, install or package step


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise KeyError(name)


VERSION = cache_value("CMAKE_PROJECT_VERSION")
PY_VERSION = f"{sys.version_info.major}.{sys.version_info.minor}"


def tool_env(**extra):
    """The environment of build tools and the application: without the sanitizer runtimes
    the interpreter of a sanitizer build is started with (a sanitizer build of the
    application links them itself)."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env.update(extra)
    return env


def run(argv, env=None, cwd=None):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=STEP_LIMIT, cwd=cwd,
                          env=env if env is not None else tool_env())
    assert done.returncode == 0, f"{argv} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"
    return done.stdout




def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names)


def check_application(binary):
    """The application's node sends an object to itself and pulls it back."""
    lines = run([binary, str(free_tcp_port())]).splitlines()
    sid, din = 1 << 48, 2 << 48
    expected = [f"version {VERSION}", f"status sid {sid} din {din}",
                f"arrived 5 bytes of typeset 42 from {din}", "pulled typeset 42 payload hello"]
    assert [line for line in lines if line.split(" ")[0] in ("version", "status", "arrived", "pulled", "FAILED")] \
        == expected, "\n".join(lines)


def build_with_cmake_package(prefix, build_dir):
    run(["cmake", "-S", APP, "-B", str(build_dir), f"-DCMAKE_PREFIX_PATH={prefix}",
         f"-DCMAKE_CXX_COMPILER={CXX}"])
    run(["cmake", "--build", str(build_dir)])
    return str(build_dir / "orvo_install_check")


@pytest.fixture(scope="module")
def prefix():
    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch)
        run(["cmake", "--install", BUILD, "--prefix", str(root)])
        yield root


@pytest.fixture
def scratch():
    with tempfile.TemporaryDirectory() as path:
        yield Path(path)


def test_install_puts_library_headers_packages_and_module_under_the_prefix(prefix):
    files = files_under(prefix)
    libdir = cache_value("CMAKE_INSTALL_LIBDIR")
    for expected in (f"{libdir}/liborvo.a", "bin/orvo", "include/orvo/api/OrvoAPI.h", "include/orvo/core/Core.h",
                     "include/orvo/messages/DDO.h", "include/orvo/runtime/Vector.h",
                     f"{libdir}/cmake/liborvo/liborvoConfig.cmake",
                     f"{libdir}/cmake/liborvo/liborvoConfigVersion.cmake",
                     f"{libdir}/cmake/liborvo/liborvoTargets.cmake",
                     f"{libdir}/pkgconfig/liborvo.pc"):
        assert expected in files
    # Everything in the include folder is under orvo/; the module's own sources stay out.
    assert all(f.startswith("include/orvo/") for f in files if f.startswith("include/"))
    assert not any(f.startswith("include/orvo/bindings/") for f in files)

    # The module is where the system interpreter looks for the modules of a /usr/local install.
    modules = [f for f in files if f.startswith(f"lib/python{PY_VERSION}/dist-packages/pyorvoiot.")]
    stub = f"lib/python{PY_VERSION}/dist-packages/pyorvoiot.pyi"
    assert stub in modules, files
    with open(prefix / stub) as installed, open(os.path.join(os.environ["ORVO_SOURCE_DIR"], "bindings",
                                                              "pyorvoiot.pyi")) as source:
        assert installed.read() == source.read()
    modules.remove(stub)
    assert len(modules) == 1 and modules[0].endswith(".so"), files
    search_path = run(["/usr/bin/python3", "-c", "import sys; print('\\n'.join(sys.path))"]).splitlines()
    assert f"/usr/local/lib/python{PY_VERSION}/dist-packages" in search_path
    module_dir = str(prefix / os.path.dirname(modules[0]))
    doc = run(["/usr/bin/python3", "-c", "import pyorvoiot; print(pyorvoiot.__file__); print(pyorvoiot.__doc__)"],
              env=dict(os.environ, PYTHONPATH=module_dir))
    assert doc.splitlines() == [str(prefix / modules[0]), f"Python bindings for liborvo.a v{VERSION} (Orvo-IoT SDK)"]

    with open(prefix / libdir / "pkgconfig" / "liborvo.pc") as pc:
        assert f"prefix={prefix}\n" in pc.read()
    assert run([str(prefix / "bin" / "orvo"), "--version"]).strip() == VERSION


def test_application_builds_with_find_package_and_runs(prefix, scratch):
    check_application(build_with_cmake_package(prefix, scratch / "app"))


def test_application_builds_with_pkg_config_and_runs(prefix, scratch):
    env = tool_env(PKG_CONFIG_LIBDIR=str(prefix / cache_value("CMAKE_INSTALL_LIBDIR") / "pkgconfig"))
    assert run(["pkg-config", "--modversion", "liborvo"], env=env).strip() == VERSION
    flags = run(["pkg-config", "--cflags", "--libs", "liborvo"], env=env).split()
    assert f"-I{prefix}/include/orvo" in flags
    binary = str(scratch / "orvo_install_check")
    run([CXX, "-std=c++17", os.path.join(APP, "main.cpp"), "-o", binary, *flags])
    check_application(binary)


def test_debian_package_lists_every_part_and_builds_an_application(scratch):
    run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", str(scratch / "out")])
    packages = glob.glob(str(scratch / "out" / "*.deb"))
    assert len(packages) == 1, packages
    deb = packages[0]
    assert run(["dpkg-deb", "-f", deb, "Package"]).strip() == "liborvo"
    assert run(["dpkg-deb", "-f", deb, "Version"]).strip() == VERSION
    depends = run(["dpkg-deb", "-f", deb, "Depends"])
    assert f"python3 (>= {PY_VERSION})" in depends and "libc6" in depends

    listed = [line.split()[-1] for line in run(["dpkg-deb", "-c", deb]).splitlines()]
    names = [name for name in listed if not name.endswith("/")]
    libdir = cache_value("CMAKE_INSTALL_LIBDIR")
    for pattern in (rf"\./usr/{libdir}/liborvo\.a", r"\./usr/bin/orvo", r"\./usr/include/orvo/api/OrvoAPI\.h",
                    r"\./usr/include/orvo/protocol/ProtoORVOFIXHBV3\.h",
                    rf"\./usr/{libdir}/cmake/liborvo/liborvoConfig\.cmake",
                    rf"\./usr/{libdir}/cmake/liborvo/liborvoTargets\.cmake",
                    rf"\./usr/{libdir}/pkgconfig/liborvo\.pc",
                    r"\./usr/lib/python3/dist-packages/pyorvoiot\..*\.so",
                    r"\./usr/lib/python3/dist-packages/pyorvoiot\.pyi"):
        assert any(re.fullmatch(pattern, name) for name in names), (pattern, names)
    assert all(name.startswith("./usr/include/orvo/") for name in names if name.startswith("./usr/include/"))

    # The package's files work where they land: its pkg-config file names /usr, and its CMake
    # package builds the application from the unpacked tree.
    root = scratch / "root"
    run(["dpkg-deb", "-x", deb, str(root)])
    with open(root / "usr" / libdir / "pkgconfig" / "liborvo.pc") as pc:
        assert "prefix=/usr\n" in pc.read()
    check_application(build_with_cmake_package(root / "usr", scratch / "app"))
