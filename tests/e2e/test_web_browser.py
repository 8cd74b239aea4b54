"""The pages in a real browser: Debian's chromium driven by playwright-core (npm,
pinned in package.json) against the binary on 127.0.0.1."""

import os
import shutil
import subprocess

import pytest

from conftest import SOURCE_DIR
from test_web import PASSWORD, htpasswd_hash, need

HERE = os.path.dirname(os.path.abspath(__file__))


def test_login_layout_fonts_and_logout_in_chromium(controller_factory):
    chromium = shutil.which("chromium")
    node = shutil.which("node")
    driver = os.path.join(SOURCE_DIR, "node_modules", "playwright-core")
    need(chromium, "chromium")
    need(node, "node")
    need(os.path.isdir(driver), "playwright-core in node_modules (npm ci)")
    c = controller_factory(env={"NORVAK_WEB_PASSWORD_HASH": htpasswd_hash(PASSWORD)},
                           customer_name="Kovács és Társa")
    env = dict(os.environ, CHROMIUM=chromium, NODE_PATH=os.path.join(SOURCE_DIR, "node_modules"))
    r = subprocess.run([node, os.path.join(HERE, "browser_login.js"), c.base_url, PASSWORD, "Kovács és Társa"],
                       capture_output=True, text=True, timeout=120, env=env, cwd=SOURCE_DIR)
    assert r.returncode == 0, "stdout:\n%s\nstderr:\n%s" % (r.stdout, r.stderr)
