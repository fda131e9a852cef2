-- Toggles between playing and paused.
if application "Music" is not running then
	error "Music got an error: Application isn't running." number -600
end if
tell application "Music"
	playpause
end tell
