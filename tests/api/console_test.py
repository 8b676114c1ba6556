#!/usr/bin/env python3
"""The moderators' console (/console/) in a real browser: headless Chromium
driven by Selenium (Debian's chromium, chromium-driver, python3-selenium),
against a real natter-server with a player logged in.

    console_test.py NATTER_SERVER NATTER_TEST_PLAYER ARTIFACTS_DIR

A moderator logs in with a token, finds a player by id and by name, sees him
online, kicks, mutes and bans him with reasons (the player's session is
closed by the ban), says something to everyone and reads it all in the audit
trail. On a failure the page's screenshot and HTML are kept in ARTIFACTS_DIR.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import traceback

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import api_test  # noqa: E402  (the server and the player, shared with the API's test)

WAIT = 20  # seconds a step may take on a loaded machine


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def wait_text(driver, element_id, part):
    WebDriverWait(driver, WAIT).until(ec.text_to_be_present_in_element((By.ID, element_id), part))


def main():
    binary, player_binary, artifacts = sys.argv[1], sys.argv[2], sys.argv[3]
    workdir = tempfile.mkdtemp(prefix="natter-console-")
    server, port, game, tok, log = api_test.start_server(binary, workdir, os.path.join(workdir, "natter.db"))
    player = api_test.Player(player_binary, game, 10002, 22222)
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--user-data-dir=" + os.path.join(workdir, "chromium")):
        options.add_argument(flag)
    driver = None
    ok = False
    try:
        assert player.wait_for("logged in"), "player 10002 did not log in"
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.set_page_load_timeout(WAIT)
        driver.get("http://127.0.0.1:%d/console/" % port)

        # A wrong token is refused; the moderator's is taken.
        driver.find_element(By.ID, "token").send_keys("nt_wrong")
        driver.find_element(By.ID, "login").click()
        wait_text(driver, "message", "Log-in failed")
        driver.find_element(By.ID, "token").clear()
        driver.find_element(By.ID, "token").send_keys(tok["mod"])
        driver.find_element(By.ID, "login").click()
        wait_text(driver, "who", "mod (moderate)")

        # By id: online, not banned, no texts waiting.
        driver.find_element(By.ID, "query").send_keys("10002")
        driver.find_element(By.ID, "find").click()
        wait_text(driver, "p-name", "李娜")
        assert text_of(driver, "p-online").startswith("yes"), text_of(driver, "p-online")
        assert text_of(driver, "p-ban") == "no" and text_of(driver, "p-kept") == "0"

        # An action without a reason is not sent.
        driver.find_element(By.ID, "kick").click()
        wait_text(driver, "message", "Give a reason first")

        driver.find_element(By.ID, "reason").send_keys("stuck session")
        driver.find_element(By.ID, "kick").click()
        wait_text(driver, "message", "Done: kick 10002")
        assert player.wait_for("frame 6022"), "the kicked player was not told to reconnect"

        driver.find_element(By.ID, "reason").send_keys("flooding")
        Select(driver.find_element(By.ID, "duration")).select_by_visible_text("1 hour")
        driver.find_element(By.ID, "mute").click()
        wait_text(driver, "p-mute", "flooding")

        driver.find_element(By.ID, "reason").send_keys("cheating")
        Select(driver.find_element(By.ID, "duration")).select_by_visible_text("for good")
        driver.find_element(By.ID, "ban").click()
        wait_text(driver, "p-ban", "for good (cheating)")
        assert player.wait_for("closed"), "the banned player's session was not closed"
        driver.find_element(By.ID, "find").click()
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "p-online").text == "no")

        # By the start of a name: alice.
        driver.find_element(By.ID, "query").clear()
        driver.find_element(By.ID, "query").send_keys("ali")
        driver.find_element(By.ID, "find").click()
        wait_text(driver, "p-name", "alice")

        driver.find_element(By.ID, "say-text").send_keys("服务器将于 22:00 维护")
        driver.find_element(By.ID, "say").click()
        wait_text(driver, "message", "Sent to")

        # The audit trail shows what was done, by whom, with the reasons.
        driver.find_element(By.ID, "audit-refresh").click()
        for part in ("user.ban", "user.mute", "user.kick"):
            wait_text(driver, "audit", part)
        # Each reason in its own column, beside the token's name.
        rows = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                for tr in driver.find_elements(By.CSS_SELECTOR, "#audit tbody tr")]
        for operation, reason in (("user.ban", "cheating"), ("user.mute", "flooding"), ("user.kick", "stuck session")):
            assert [r for r in rows if r[1:3] == ["mod", operation] and r[4] == reason], (operation, rows)
        ok = True
    except Exception:  # noqa: BLE001  every failure keeps the page for the artifacts
        traceback.print_exc()
        if driver is not None:
            os.makedirs(artifacts, exist_ok=True)
            driver.save_screenshot(os.path.join(artifacts, "console-failure.png"))
            with open(os.path.join(artifacts, "console-failure.html"), "w", encoding="utf-8") as f:
                f.write(driver.page_source)
            print("screenshot and page kept in", artifacts)
        log.seek(0)
        print("---- server log ----\n" + log.read()[-3000:])
    finally:
        if driver is not None:
            driver.quit()
        player.close()
        server.stdin.close()
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(workdir, ignore_errors=True)
    print("ok" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
