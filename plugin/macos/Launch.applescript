-- Starts Music; does nothing when it runs already.
tell application "Music" to launch
