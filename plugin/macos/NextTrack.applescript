-- Skips to the next track.
if application "Music" is not running then
	error "Music got an error: Application isn't running." number -600
end if
tell application "Music"
	next track
end tell
