-- Goes back to the previous track.
if application "Music" is not running then
	error "Music got an error: Application isn't running." number -600
end if
tell application "Music"
	previous track
end tell
